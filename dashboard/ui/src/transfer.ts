import { api, enc, FileResult, request, unwrapFileResult } from './api';

export interface Progress {
  (done: number, total: number): void;
}

// Sends a file to the host in the server's chunk size, one PUT at a time;
// each answer says how much the agent has written. A failed or cancelled
// upload is cancelled on the agent too, so no part file is left behind.
export async function uploadFile(
  host: string,
  path: string,
  file: Blob,
  overwrite: boolean,
  progress: Progress,
  signal: AbortSignal,
): Promise<unknown> {
  const { upload_id, chunk_size } = await api<{ upload_id: string; chunk_size: number }>(
    'POST',
    `/api/web/hosts/${enc(host)}/uploads`,
    { path, size: file.size, overwrite },
  );
  const chunk = chunk_size > 0 ? chunk_size : 1 << 20;
  try {
    let offset = 0;
    progress(0, file.size);
    while (offset < file.size) {
      const piece = file.slice(offset, Math.min(file.size, offset + chunk));
      const response = await request(
        'PUT',
        `/api/web/uploads/${enc(upload_id)}?offset=${offset}`,
        piece,
        { 'Content-Type': 'application/octet-stream' },
        signal,
      );
      const answer = (await response.json()) as { received?: number };
      offset += piece.size;
      progress(Math.min(file.size, typeof answer.received === 'number' ? answer.received : offset), file.size);
    }
    const result = await api<FileResult>('POST', `/api/web/uploads/${enc(upload_id)}/commit`);
    const data = unwrapFileResult<unknown>(result);
    progress(file.size, file.size);
    return data;
  } catch (err) {
    try {
      await api('DELETE', `/api/web/uploads/${enc(upload_id)}`);
    } catch {
      // the upload may already be gone on the server
    }
    throw err;
  }
}

const downloadChunk = 8 << 20;

// Fetches a file in ranges (so progress shows and a large file does not
// ride on one response), then hands it to the browser as a download.
export async function downloadFile(
  host: string,
  path: string,
  name: string,
  knownSize: number,
  progress: Progress,
  signal: AbortSignal,
): Promise<Blob> {
  const url = `/api/web/hosts/${enc(host)}/download?path=${enc(path)}`;
  const parts: Blob[] = [];
  let total = knownSize;
  let offset = 0;
  if (knownSize === 0) {
    const response = await request('GET', url, null, {}, signal);
    parts.push(await response.blob());
  } else {
    for (;;) {
      const end = offset + downloadChunk - 1;
      const response = await request('GET', url, null, { Range: `bytes=${offset}-${end}` }, signal);
      const body = await response.blob();
      if (response.status === 200) {
        // The whole file at once: the server did not take the range.
        parts.length = 0;
        parts.push(body);
        total = body.size;
        break;
      }
      const range = /\/(\d+)\s*$/.exec(response.headers.get('Content-Range') ?? '');
      if (range) total = Number(range[1]);
      if (body.size === 0) throw new Error('the download stopped before the end of the file');
      parts.push(body);
      offset += body.size;
      progress(offset, total);
      if (offset >= total) break;
    }
  }
  const blob = new Blob(parts, { type: 'application/octet-stream' });
  progress(blob.size, blob.size);
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  window.setTimeout(() => URL.revokeObjectURL(link.href), 60e3);
  return blob;
}
