import { fileOp, FileInfo, SearchMatch } from '../api';
import { ask, confirmAction } from '../dialog';
import { clear, field, h, statusLine } from '../dom';
import { bytes, dateTime } from '../format';
import { downloadFile, uploadFile } from '../transfer';
import type { HostContext } from './host';

export function joinPath(dir: string, name: string): string {
  if (name.startsWith('/')) return name;
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

export function parentPath(path: string): string {
  if (path === '/' || !path.includes('/')) return '/';
  const cut = path.replace(/\/+$/, '').replace(/\/[^/]*$/, '');
  return cut === '' ? '/' : cut;
}

// A transfer's progress bar with its figure in text.
function progressBar(testid: string): { el: HTMLElement; set(done: number, total: number, label: string): void; hide(): void } {
  const bar = h('progress', { max: 100, value: 0, 'data-testid': `${testid}-progress`, 'aria-label': 'Progress' });
  const text = h('span', { 'data-testid': `${testid}-percent` });
  const label = h('span', { class: 'muted' });
  const el = h('div', { class: 'progress', hidden: true, 'data-testid': testid }, label, bar, text);
  return {
    el,
    set(done, total, what) {
      el.hidden = false;
      const pct = total > 0 ? Math.floor((done * 100) / total) : 100;
      bar.value = pct;
      bar.setAttribute('aria-valuetext', `${pct} %`);
      text.textContent = `${pct} % (${bytes(done)} of ${bytes(total)})`;
      label.textContent = what;
      el.dataset.percent = String(pct);
    },
    hide() {
      el.hidden = true;
    },
  };
}

export function filesTab(root: HTMLElement, ctx: HostContext): () => void {
  const pathKey = `vorlix.files.${ctx.uuid}`;
  let cwd = sessionStorage.getItem(pathKey) || '/';
  let entries: FileInfo[] = [];
  let stopped = false;
  const transfers = new Set<AbortController>();

  const status = statusLine('files-status');
  const pathInput = h('input', { name: 'path', 'data-testid': 'files-path', spellcheck: 'false', autocomplete: 'off' });
  const tbody = h('tbody', {});
  const details = h('section', { class: 'card', hidden: true, 'data-testid': 'file-details', 'aria-label': 'File details' });

  async function run<T>(what: string, action: () => Promise<T>): Promise<T | undefined> {
    status.clear();
    try {
      return await action();
    } catch (err) {
      if (!stopped) status.fail(`${what}: ${(err as Error).message}`);
      return undefined;
    }
  }

  // Only the latest navigation may draw: a slow answer for a folder left
  // behind must not replace the one asked for since.
  let navigation = 0;
  // Nor may it overwrite a path the user started typing meanwhile.
  let typed = false;
  pathInput.addEventListener('input', () => (typed = true));
  async function open(path: string): Promise<void> {
    const mine = ++navigation;
    typed = false;
    const loaded = await run('Could not open the folder', async () => {
      const [info, list] = await Promise.all([
        fileOp<FileInfo>(ctx.uuid, 'stat', { path }),
        fileOp<FileInfo[]>(ctx.uuid, 'list', { path }),
      ]);
      return { info, list };
    });
    if (!loaded || stopped || mine !== navigation) return;
    cwd = loaded.info.path || path;
    sessionStorage.setItem(pathKey, cwd);
    entries = loaded.list ?? [];
    if (!typed) pathInput.value = cwd;
    render();
  }

  function showDetails(info: FileInfo): void {
    details.hidden = false;
    const rows: [string, string][] = [
      ['Path', info.path],
      ['Type', info.is_symlink ? `link to ${info.target ?? '?'}` : info.is_dir ? 'folder' : 'file'],
      ['Size', `${bytes(info.size)} (${info.size} bytes)`],
      ['Mode', `${info.mode} (${info.mode_octal})`],
      ['Owner', `${info.owner || info.uid} (${info.uid})`],
      ['Group', `${info.group || info.gid} (${info.gid})`],
      ['Modified', dateTime(info.modified_at)],
    ];
    clear(
      details,
      h('h3', {}, info.name),
      h('dl', { class: 'info' }, rows.flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])),
      h('button', { type: 'button', class: 'secondary small', onclick: () => (details.hidden = true) }, 'Close details'),
    );
  }

  async function afterChange(message: string): Promise<void> {
    await open(cwd);
    if (!stopped) status.ok(message);
  }

  function actions(info: FileInfo): HTMLElement {
    const cell = h('td', { class: 'actions' });
    const button = (text: string, testid: string, onclick: () => void) =>
      h('button', { type: 'button', class: 'secondary small', 'data-testid': testid, 'aria-label': `${text} ${info.name}`, onclick }, text);
    if (!info.is_dir) cell.append(button('Download', 'file-download', () => void download(info)));
    cell.append(
      button('Info', 'file-info', () => void run('Could not read the details', async () => showDetails(await fileOp<FileInfo>(ctx.uuid, 'stat', { path: info.path })))),
      button('Move', 'file-move', async () => {
        const v = await ask(`Move or rename ${info.name}`, [{ name: 'destination', label: 'New path', value: info.path, required: true }], 'Move');
        if (v && v.destination !== info.path)
          await run('Could not move', async () => {
            await fileOp(ctx.uuid, 'move', { source: info.path, destination: v.destination });
            await afterChange(`Moved to ${v.destination}`);
          });
      }),
      button('Copy', 'file-copy', async () => {
        const v = await ask(`Copy ${info.name}`, [{ name: 'destination', label: 'Copy to path', value: `${info.path}.copy`, required: true }], 'Copy');
        if (v)
          await run('Could not copy', async () => {
            await fileOp(ctx.uuid, 'copy', { source: info.path, destination: v.destination });
            await afterChange(`Copied to ${v.destination}`);
          });
      }),
      button('Chmod', 'file-chmod', async () => {
        const v = await ask(`Permissions of ${info.name}`, [{ name: 'mode', label: 'Mode (octal)', value: info.mode_octal, required: true }], 'Apply');
        if (v)
          await run('Could not change the permissions', async () => {
            const r = await fileOp<{ mode: string }>(ctx.uuid, 'chmod', { path: info.path, mode: v.mode });
            await afterChange(`Mode set to ${r?.mode ?? v.mode}`);
          });
      }),
      button('Chown', 'file-chown', async () => {
        const v = await ask(
          `Owner of ${info.name}`,
          [
            { name: 'owner', label: 'Owner (name or id, - keeps it)', value: info.owner || String(info.uid) },
            { name: 'group', label: 'Group (name or id, - keeps it)', value: info.group || String(info.gid) },
          ],
          'Apply',
        );
        if (v)
          await run('Could not change the owner', async () => {
            await fileOp(ctx.uuid, 'chown', { path: info.path, owner: v.owner.trim() || '-', group: v.group.trim() || '-' });
            await afterChange('Owner changed');
          });
      }),
      button('Delete', 'file-delete', async () => {
        const what = info.is_dir && !info.is_symlink ? 'the folder and everything in it' : 'it';
        if (await confirmAction('Delete', `Delete ${info.path}? This removes ${what}.`, 'Delete'))
          await run('Could not delete', async () => {
            await fileOp(ctx.uuid, 'delete', { path: info.path });
            await afterChange(`Deleted ${info.path}`);
          });
      }),
    );
    return cell;
  }

  function render(): void {
    clear(
      tbody,
      cwd !== '/'
        ? h('tr', {}, h('td', { colspan: 6 }, h('button', { type: 'button', class: 'link', 'data-testid': 'files-up-row', onclick: () => void open(parentPath(cwd)) }, '.. (parent folder)')))
        : null,
      entries.map((info) =>
        h(
          'tr',
          { 'data-testid': 'file-row', 'data-name': info.name, 'data-dir': String(info.is_dir) },
          h(
            'th',
            { scope: 'row' },
            info.is_dir
              ? h('button', { type: 'button', class: 'link', 'data-testid': 'file-open', onclick: () => void open(info.path) }, `${info.name}/`)
              : h('span', {}, info.name),
            info.is_symlink ? h('span', { class: 'muted' }, ` → ${info.target ?? ''}`) : null,
          ),
          h('td', { class: 'num' }, info.is_dir ? '' : bytes(info.size)),
          h('td', {}, h('code', {}, info.mode)),
          h('td', {}, `${info.owner || info.uid}:${info.group || info.gid}`),
          h('td', {}, dateTime(info.modified_at)),
          actions(info),
        ),
      ),
    );
    if (entries.length === 0) tbody.append(h('tr', {}, h('td', { colspan: 6, class: 'muted' }, 'This folder is empty.')));
  }

  // Toolbar: navigation and new objects.
  const pathForm = h(
    'form',
    { class: 'path-bar', 'aria-label': 'Folder' },
    field('Folder', pathInput),
    h('button', { type: 'submit', 'data-testid': 'files-go' }, 'Open'),
    h('button', { type: 'button', class: 'secondary', 'data-testid': 'files-up', onclick: () => void open(parentPath(cwd)) }, 'Up'),
    h('button', { type: 'button', class: 'secondary', 'data-testid': 'files-home', onclick: () => void open('~') }, 'Home'),
    h('button', { type: 'button', class: 'secondary', 'data-testid': 'files-refresh', onclick: () => void open(cwd) }, 'Refresh'),
  );
  pathForm.addEventListener('submit', (e) => {
    e.preventDefault();
    void open(pathInput.value.trim() || '/');
  });

  const newFile = h('button', { type: 'button', class: 'secondary', 'data-testid': 'files-new-file' }, 'New file');
  newFile.addEventListener('click', async () => {
    const v = await ask('New empty file', [{ name: 'name', label: 'Name', required: true }], 'Create');
    if (v?.name.trim())
      await run('Could not create the file', async () => {
        await fileOp(ctx.uuid, 'create', { path: joinPath(cwd, v.name.trim()) });
        await afterChange(`Created ${v.name.trim()}`);
      });
  });
  const newDir = h('button', { type: 'button', class: 'secondary', 'data-testid': 'files-new-folder' }, 'New folder');
  newDir.addEventListener('click', async () => {
    const v = await ask('New folder', [{ name: 'name', label: 'Name', required: true }, { name: 'mode', label: 'Mode (octal, optional)', placeholder: '0755' }], 'Create');
    if (v?.name.trim())
      await run('Could not create the folder', async () => {
        await fileOp(ctx.uuid, 'mkdir', { path: joinPath(cwd, v.name.trim()), mode: v.mode.trim() });
        await afterChange(`Created ${v.name.trim()}/`);
      });
  });

  // Uploads into the folder shown.
  const uploadInput = h('input', { type: 'file', name: 'upload', 'data-testid': 'files-upload-input' });
  const overwrite = h('input', { type: 'checkbox', name: 'overwrite', 'data-testid': 'files-upload-overwrite' });
  const overwriteLabel = h('label', { class: 'check' }, overwrite, ' Replace an existing file');
  const uploadButton = h('button', { type: 'submit', 'data-testid': 'files-upload-start' }, 'Upload');
  const cancelUpload = h('button', { type: 'button', class: 'secondary', hidden: true, 'data-testid': 'files-upload-cancel' }, 'Cancel upload');
  const uploadProgress = progressBar('upload');
  const uploadStatus = statusLine('upload-status');
  let uploading: AbortController | null = null;
  cancelUpload.addEventListener('click', () => uploading?.abort());
  const uploadForm = h('form', { class: 'upload', 'aria-label': 'Upload a file' }, field('File to upload', uploadInput), overwriteLabel, uploadButton, cancelUpload);
  uploadForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    const file = uploadInput.files?.[0];
    if (!file) {
      uploadStatus.fail('Choose a file first.');
      return;
    }
    const target = joinPath(cwd, file.name);
    if (!overwrite.checked && entries.some((x) => x.name === file.name)) {
      uploadStatus.fail(`${file.name} exists here; tick "Replace an existing file" to overwrite it.`);
      return;
    }
    uploading = new AbortController();
    transfers.add(uploading);
    uploadButton.disabled = true;
    cancelUpload.hidden = false;
    uploadStatus.clear();
    uploadProgress.set(0, file.size, `Uploading ${file.name}`);
    try {
      await uploadFile(ctx.uuid, target, file, overwrite.checked, (done, total) => uploadProgress.set(done, total, `Uploading ${file.name}`), uploading.signal);
      uploadProgress.set(file.size, file.size, `Uploaded ${file.name}`);
      uploadStatus.ok(`Uploaded ${file.name} (${bytes(file.size)}) to ${target}`);
      uploadInput.value = '';
      await open(cwd);
    } catch (err) {
      if (!stopped) uploadStatus.fail(uploading.signal.aborted ? 'Upload cancelled.' : `Upload failed: ${(err as Error).message}`);
    } finally {
      transfers.delete(uploading);
      uploading = null;
      uploadButton.disabled = false;
      cancelUpload.hidden = true;
    }
  });

  // Downloads of files in the list.
  const downloadProgress = progressBar('download');
  const downloadStatus = statusLine('download-status');
  async function download(info: FileInfo): Promise<void> {
    const controller = new AbortController();
    transfers.add(controller);
    downloadStatus.clear();
    downloadProgress.set(0, info.size, `Downloading ${info.name}`);
    try {
      const blob = await downloadFile(ctx.uuid, info.path, info.name, info.size, (done, total) => downloadProgress.set(done, total, `Downloading ${info.name}`), controller.signal);
      downloadProgress.set(blob.size, blob.size, `Downloaded ${info.name}`);
      downloadStatus.ok(`Downloaded ${info.name} (${bytes(blob.size)})`);
    } catch (err) {
      if (!stopped) downloadStatus.fail(`Download failed: ${(err as Error).message}`);
    } finally {
      transfers.delete(controller);
    }
  }

  // Search by name or content under the folder shown.
  const query = h('input', { name: 'query', required: true, 'data-testid': 'search-query', autocomplete: 'off' });
  const inContent = h('input', { type: 'checkbox', name: 'content', 'data-testid': 'search-content' });
  const searchButton = h('button', { type: 'submit', 'data-testid': 'search-start' }, 'Search');
  const results = h('div', { 'data-testid': 'search-results', 'aria-live': 'polite' });
  const searchForm = h('form', { class: 'search', 'aria-label': 'Search files' }, field('Find', query), h('label', { class: 'check' }, inContent, ' Search file contents'), searchButton);
  searchForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!query.value) return;
    searchButton.disabled = true;
    clear(results, h('p', { class: 'muted' }, `Searching under ${cwd}…`));
    const found = await run('Search failed', () =>
      fileOp<{ limited: boolean; matches: SearchMatch[] }>(ctx.uuid, 'search', { query: query.value, content: inContent.checked, path: cwd }),
    );
    searchButton.disabled = false;
    if (!found) {
      results.replaceChildren();
      return;
    }
    const matches = found.matches ?? [];
    clear(
      results,
      h('p', { 'data-testid': 'search-count' }, `${matches.length} match${matches.length === 1 ? '' : 'es'}${found.limited ? ' (the first 500 only)' : ''} under ${cwd}`),
      h(
        'ul',
        { class: 'matches' },
        matches.map((m) =>
          h(
            'li',
            { 'data-testid': 'search-match', 'data-path': m.path },
            h('button', { type: 'button', class: 'link', onclick: () => void open(m.is_dir ? m.path : parentPath(m.path)) }, m.path),
            m.line > 0 ? h('span', { class: 'muted' }, ` line ${m.line}: `) : null,
            m.text ? h('code', {}, m.text) : null,
          ),
        ),
      ),
    );
  });

  root.append(
    h('div', { class: 'card' }, pathForm, h('div', { class: 'toolbar' }, newFile, newDir), uploadForm, uploadProgress.el, uploadStatus.el, downloadProgress.el, downloadStatus.el),
    status.el,
    details,
    h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { class: 'files', 'data-testid': 'files-table' },
        h('caption', { class: 'sr-only' }, 'Folder contents'),
        h('thead', {}, h('tr', {}, ['Name', 'Size', 'Mode', 'Owner', 'Modified', 'Actions'].map((t) => h('th', { scope: 'col' }, t)))),
        tbody,
      ),
    ),
    h('section', { class: 'card', 'aria-labelledby': 'search-title' }, h('h2', { id: 'search-title' }, 'Search'), searchForm, results),
  );
  pathInput.value = cwd;
  void open(cwd);
  return () => {
    stopped = true;
    transfers.forEach((c) => c.abort());
  };
}
