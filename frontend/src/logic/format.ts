// Byte counts, speeds and remaining times as the status bar shows them. The decimal separator is
// always a point and there is no digit grouping, whatever the user's locale.

const KB = 1024;
const MB = 1024 * 1024;
const GB = 1024 * 1024 * 1024;

export function formatSize(bytes: number): string {
  if (bytes >= GB) return `${(bytes / GB).toFixed(2)} GB`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(2)} MB`;
  if (bytes >= KB) return `${(bytes / KB).toFixed(1)} KB`;
  return `${Math.trunc(bytes)} B`;
}

export function formatSpeed(bytesPerSecond: number): string {
  return bytesPerSecond > 0 ? `${formatSize(bytesPerSecond)}/s` : 'Calculating...';
}

// Only called for a positive number of seconds.
export function formatEta(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const r = Math.floor(seconds % 60);
  if (h > 0) return `${h} hr ${m} min`;
  if (m > 0) return `${m} min ${r} sec`;
  return `${r} sec`;
}

// "1 file", "2 files": the count and the noun that agrees with it.
export function countFiles(count: number): string {
  return count === 1 ? '1 file' : `${count} files`;
}
