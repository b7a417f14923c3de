import { useState } from 'preact/hooks';

import type { Page } from '../logic/page';
import type { CopyOutcome } from '../logic/support_report';
import { ErrorBox } from './ErrorBox';

// "Copy support report" and what became of the last copy, right under it.
export function SupportReportButton({ page }: { page: Page }) {
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<CopyOutcome | null>(null);
  const copy = async () => {
    setBusy(true);
    setOutcome(null);
    setOutcome(await page.support.copy());
    setBusy(false);
  };
  return (
    <>
      <button type="button" class="panel-button" disabled={busy} onClick={() => void copy()}>
        {busy ? 'Copying...' : 'Copy Support Report'}
      </button>
      {outcome && !outcome.copied ? <ErrorBox text={outcome.text} variant="inline" /> : null}
      {outcome?.copied ? (
        <div class="message-box" role="status">
          {outcome.text}
        </div>
      ) : null}
    </>
  );
}
