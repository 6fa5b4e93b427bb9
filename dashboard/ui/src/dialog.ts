import { field, h } from './dom';

export interface DialogField {
  name: string;
  label: string;
  value?: string;
  type?: string;
  placeholder?: string;
  required?: boolean;
}

// A modal form; resolves with the values, or null when cancelled.
export function ask(
  title: string,
  fields: DialogField[],
  confirm = 'OK',
  message?: string,
): Promise<Record<string, string> | null> {
  return new Promise((resolve) => {
    const inputs = fields.map((f) =>
      h('input', {
        name: f.name,
        type: f.type ?? 'text',
        value: f.value ?? '',
        placeholder: f.placeholder,
        required: f.required,
        autocomplete: 'off',
        'data-testid': `dialog-${f.name}`,
      }),
    );
    const dialog = h('dialog', { 'aria-labelledby': 'dialog-title', 'data-testid': 'dialog' });
    const form = h(
      'form',
      { method: 'dialog' },
      h('h2', { id: 'dialog-title' }, title),
      message ? h('p', {}, message) : null,
      fields.map((f, i) => field(f.label, inputs[i])),
      h(
        'div',
        { class: 'actions' },
        h('button', { type: 'button', class: 'secondary', 'data-testid': 'dialog-cancel', onclick: () => dialog.close('cancel') }, 'Cancel'),
        h('button', { type: 'submit', value: 'ok', 'data-testid': 'dialog-ok' }, confirm),
      ),
    );
    dialog.append(form);
    dialog.addEventListener('close', () => {
      const values: Record<string, string> = {};
      fields.forEach((f, i) => (values[f.name] = inputs[i].value));
      dialog.remove();
      resolve(dialog.returnValue === 'ok' ? values : null);
    });
    document.body.append(dialog);
    dialog.showModal();
    (inputs[0] ?? form.querySelector('button[type=submit]'))?.focus();
  });
}

export async function confirmAction(title: string, message: string, confirm: string): Promise<boolean> {
  return (await ask(title, [], confirm, message)) !== null;
}
