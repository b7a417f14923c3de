// The news list as the main screen keeps it: normalised from the launcher's answer, highest id
// first, with a selection that always names an item of the list while it has any.

import type { NewsItem } from './state';

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// A result that is not a list counts as an empty one; elements without a positive id or without a
// title are dropped.
export function normaliseNews(result: unknown): NewsItem[] {
  if (!Array.isArray(result)) return [];
  const items: NewsItem[] = [];
  for (const element of result) {
    const record = element !== null && typeof element === 'object' ? (element as Record<string, unknown>) : {};
    const id = Number(record.id ?? 0);
    const item: NewsItem = {
      id: Number.isFinite(id) ? id : 0,
      title: text(record.title).trim(),
      imageUrl: text(record.imageUrl),
      createdAt: text(record.created_at),
    };
    if (item.id > 0 && item.title !== '') items.push(item);
  }
  return items.sort((a, b) => b.id - a.id);
}

// The selection after the list or the selection changed.
export function reconcileSelection(items: readonly NewsItem[], selected: number | null): number | null {
  if (items.length === 0) return null;
  if (selected === null || !items.some((item) => item.id === selected)) return items[0]!.id;
  return selected;
}

export function itemOnShow(items: readonly NewsItem[], selected: number | null): NewsItem | null {
  return items.find((item) => item.id === selected) ?? items[0] ?? null;
}

// The id of the item `delta` places from the one on show, wrapping around at both ends.
export function stepSelection(items: readonly NewsItem[], selected: number | null, delta: number): number | null {
  const n = items.length;
  if (n === 0) return null;
  const at = Math.max(0, items.findIndex((item) => item.id === selected));
  return items[(((at + delta) % n) + n) % n]!.id;
}

// The calendar date alone in the user's locale; empty when the text is empty or not a date.
export function dateLine(createdAt: string, locale?: string): string {
  if (createdAt.trim() === '') return '';
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleDateString(locale);
}
