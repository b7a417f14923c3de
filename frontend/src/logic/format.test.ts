import { describe, expect, it } from 'vitest';

import { formatEta, formatSize, formatSpeed } from './format';

const GB = 1073741824;

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.00 MB'],
    [2.35 * 1048576, '2.35 MB'],
    [GB - 1, '1024.00 MB'],
    [GB, '1.00 GB'],
    [1.25 * GB, '1.25 GB'],
    [5 * GB, '5.00 GB'],
    [1234 * GB, '1234.00 GB'], // no digit grouping
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('formatSpeed', () => {
  it.each([
    [0, 'Calculating...'],
    [-5, 'Calculating...'],
    [512, '512 B/s'],
    [2.35 * 1048576, '2.35 MB/s'],
  ])('%d bytes per second read %s', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text);
  });
});

describe('formatEta', () => {
  it.each([
    [1, '1 sec'],
    [59, '59 sec'],
    [60, '1 min 0 sec'],
    [125, '2 min 5 sec'],
    [3599, '59 min 59 sec'],
    [3600, '1 hr 0 min'],
    [3661, '1 hr 1 min'],
    [90061, '25 hr 1 min'],
  ])('%d seconds read %s', (seconds, text) => {
    expect(formatEta(seconds)).toBe(text);
  });
});
