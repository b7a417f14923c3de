import { describe, expect, it } from 'vitest';

import {
  PLAIN_CERTIFICATE,
  PLAIN_NO_CONNECTION,
  PLAIN_TIMEOUT,
  plainCause,
  plainNotFound,
  plainNotWritable,
  plainServerError,
} from './errors';

const url = 'https://patch.example.test/files/NostaleClientX.exe?version=7&token=abc';

describe('plain cause of a launcher error', () => {
  it.each([
    // Retried against a backend that went away: three wrapped lines ending in the library's cause.
    [
      `Download failed for NostaleClientX.exe: failed to download file: GET ${url}: Send failure: Broken pipe`,
      PLAIN_NO_CONNECTION,
    ],
    [`failed to check for updates: GET ${url}: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server`, PLAIN_NO_CONNECTION],
    [`GET ${url}: Could not resolve host: patch.example.test`, PLAIN_NO_CONNECTION],
    [`GET ${url}: Recv failure: Connection reset by peer`, PLAIN_NO_CONNECTION],
    [`POST ${url}: Operation timed out after 10001 milliseconds with 0 bytes received`, PLAIN_TIMEOUT],
    [`GET ${url}: Timeout was reached`, PLAIN_TIMEOUT],
    [`GET ${url}: SSL certificate problem: unable to get local issuer certificate`, PLAIN_CERTIFICATE],
    // A time-out reported while connecting is a time-out.
    [`GET ${url}: Failed to connect to host port 443 after 10000 ms: Connection timed out`, PLAIN_TIMEOUT],
    ['failed to fetch patchlist: unexpected status code 503 from https://x.test/patchlist?v=1', plainServerError(503)],
    ['unexpected status code: 500', plainServerError(500)],
    ['login failed: error (status 502): Bad Gateway', plainServerError(502)],
    ['unexpected error (status: 504)', plainServerError(504)],
    ['unexpected news status code: 404', plainNotFound(404)],
    // A folder the launcher may not write to, refused at once (the text names it) or met by the
    // first download (the folder in use is named).
    ['cannot write to the game folder /my games/k (choose another folder, ...): Permission denied', plainNotWritable('/my games/k')],
    ['Download failed for a.NOS: failed to create temp file: Operation not permitted', plainNotWritable('/games/k')],
    ['Download failed for a.NOS: failed to create temp file: Read-only file system', plainNotWritable('/games/k')],
    ['Download failed for a.NOS: failed to create temp file: No space left on device', null],
    // The launcher's own refusals are plain already.
    ['login failed: error (status 401): invalid username or password', null],
    ['game folder not configured', null],
    ['update already in progress', null],
    ['NtConfig.exe not found in the selected game folder', null],
    ['', null],
  ])('%s', (text, expected) => {
    expect(plainCause(text, '/games/k')).toBe(expected);
  });
});
