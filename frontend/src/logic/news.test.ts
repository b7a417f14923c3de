import { describe, expect, it } from 'vitest';

import { dateLine, itemOnShow, normaliseNews, reconcileSelection, stepSelection } from './news';

describe('normaliseNews', () => {
  it('keeps items with a positive id and a title, trimmed, highest id first', () => {
    const items = normaliseNews([
      { id: 3, title: '  Summer event ', imageUrl: 'https://img/a.png', created_at: '2024-06-01T12:00:00Z' },
      { id: 0, title: 'zero id' },
      { id: -2, title: 'negative id' },
      { id: 7, title: '   ' },
      { title: 'no id' },
      { id: 9, title: 'Patch notes', imageUrl: 42, created_at: null, content: '<p>ignored</p>' },
      null,
      'text',
      { id: 5, title: 'Maintenance' },
    ]);
    expect(items).toEqual([
      { id: 9, title: 'Patch notes', imageUrl: '', createdAt: '' },
      { id: 5, title: 'Maintenance', imageUrl: '', createdAt: '' },
      { id: 3, title: 'Summer event', imageUrl: 'https://img/a.png', createdAt: '2024-06-01T12:00:00Z' },
    ]);
  });

  it.each([null, undefined, {}, 'news', 5])('a result that is not a list (%j) is an empty list', (result) => {
    expect(normaliseNews(result)).toEqual([]);
  });
});

describe('selection', () => {
  const items = normaliseNews([
    { id: 30, title: 'c' },
    { id: 20, title: 'b' },
    { id: 10, title: 'a' },
  ]);

  it.each<[string, number | null, number | null]>([
    ['none becomes the first', null, 30],
    ['an id not in the list becomes the first', 99, 30],
    ['a listed id stays', 20, 20],
  ])('%s', (_name, selected, expected) => {
    expect(reconcileSelection(items, selected)).toBe(expected);
  });

  it('an empty list selects nothing and shows nothing', () => {
    expect(reconcileSelection([], 30)).toBeNull();
    expect(itemOnShow([], 30)).toBeNull();
    expect(stepSelection([], 30, 1)).toBeNull();
  });

  it.each<[number | null, number, number]>([
    [30, 1, 20],
    [10, 1, 30], // next on the last shows the first
    [30, -1, 10], // previous on the first shows the last
    [20, -1, 30],
    [99, 1, 20], // an unknown selection counts as the first item
  ])('from %j, a step of %i selects %i', (selected, delta, expected) => {
    expect(stepSelection(items, selected, delta)).toBe(expected);
  });

  it('one item steps onto itself', () => {
    expect(stepSelection(items.slice(0, 1), 30, 1)).toBe(30);
    expect(stepSelection(items.slice(0, 1), 30, -1)).toBe(30);
  });
});

describe('dateLine', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['not a date', ''],
    ['2024-13-45', ''],
    ['2024-03-05T12:00:00Z', '3/5/2024'],
    ['2024-03-05T12:00:00+01:00', '3/5/2024'],
  ])('%j gives %j in en-US', (createdAt, expected) => {
    expect(dateLine(createdAt, 'en-US')).toBe(expected);
  });

  it('follows the locale', () => {
    expect(dateLine('2024-03-05T12:00:00Z', 'de-DE')).toBe('5.3.2024');
  });
});
