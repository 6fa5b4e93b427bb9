import { api, enc } from '../api';
import { h, statusLine } from '../dom';

// The host's tags, which alert rules select hosts by; edited in place.
export function hostTags(uuid: string): { el: HTMLElement; show(tags: string[] | undefined): void } {
  const input = h('input', { name: 'tags', autocomplete: 'off', placeholder: 'web, eu', 'aria-label': 'Tags', 'data-testid': 'host-tags-input' });
  const status = statusLine('host-tags-status');
  let dirty = false;
  input.addEventListener('input', () => {
    dirty = true;
  });
  const form = h('form', { class: 'inline-form host-tags' }, input, h('button', { type: 'submit', class: 'small', 'data-testid': 'host-tags-save' }, 'Save tags'), status.el);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    try {
      const tags = input.value.split(/[\s,]+/).filter(Boolean);
      const r = await api<{ tags: string[] }>('PUT', `/api/web/hosts/${enc(uuid)}/tags`, { tags });
      input.value = r.tags.join(', ');
      dirty = false;
      status.ok('Tags saved');
    } catch (err) {
      status.fail(`Could not save the tags: ${(err as Error).message}`);
    }
  });
  return {
    el: form,
    show(tags) {
      // What the operator is typing wins over the background refresh.
      if (!dirty && document.activeElement !== input) input.value = (tags ?? []).join(', ');
    },
  };
}
