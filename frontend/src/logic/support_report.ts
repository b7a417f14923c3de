// The settings' "Copy support report": the launcher's report (already free of passwords and
// tokens) copied to the clipboard, and the words that say how it went.

import { Controller, message } from './context';

export const REPORT_COPIED = 'Support report copied to the clipboard.';
export const REPORT_NOT_COPIED = 'The support report could not be copied to the clipboard. Please try again.';

export type ClipboardWriter = (text: string) => Promise<void>;

// The clipboard API where the page may use it; otherwise the older copy command on a selected
// text field, which every engine that shows the page still has.
export async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Fall through to the copy command.
  }
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  document.body.appendChild(field);
  field.select();
  const copied = document.execCommand('copy');
  field.remove();
  if (!copied) throw new Error('copy refused');
}

export interface CopyOutcome {
  copied: boolean;
  text: string;
}

export class SupportReportController extends Controller {
  copy = async (write: ClipboardWriter = writeClipboard): Promise<CopyOutcome> => {
    let report: string;
    try {
      report = await this.launcher.call('GetSupportReport');
    } catch (err) {
      console.error('Failed to make the support report', err);
      return { copied: false, text: message(err) };
    }
    try {
      await write(report);
    } catch (err) {
      console.error('Failed to copy the support report', err);
      return { copied: false, text: REPORT_NOT_COPIED };
    }
    return { copied: true, text: REPORT_COPIED };
  };
}
