// A plain sentence for the failures a player meets most: no connection, a server that takes too
// long, a refused certificate, a server error. It leads the launcher's own text, which stays in
// full beneath it. The launcher's texts carry the network library's wording (a request line and
// its cause, such as "GET <url>: Couldn't connect to server") and the HTTP status as each service
// words it ("unexpected status code: 503", "error (status 500): ...").

export const PLAIN_NO_CONNECTION = 'The launcher could not reach the server. Check your internet connection and try again.';
export const PLAIN_TIMEOUT = 'The server took too long to answer. Please try again in a moment.';
export const PLAIN_CERTIFICATE =
  "The server's security certificate was refused, so the launcher did not connect. Check your system's date and time, or try again later.";
export const plainNotWritable = (folder: string): string =>
  `The launcher cannot write to the game folder${folder ? ` ${folder}` : ''}. Choose another folder, or give your user the right to change this one.`;
export const plainServerError = (status: number): string =>
  `The server ran into a problem (error ${status}). Please try again later.`;
export const plainNotFound = (status: number): string =>
  `The server does not have what the launcher asked for (error ${status}). Please try again later.`;

// Checked in this order: a certificate or time-out cause says more than the connection it ended.
const CAUSES: [RegExp, string][] = [
  [/SSL certificate problem|SSL peer certificate|certificate verify failed|unable to get local issuer certificate/i, PLAIN_CERTIFICATE],
  [/Timeout was reached|timed out/i, PLAIN_TIMEOUT],
  [
    /Could(?: not|n't) resolve (?:host|proxy)|Couldn't connect to server|Failed to connect to|Connection refused|Network is unreachable|No route to host|Send failure|Recv failure|Connection reset|Server returned nothing|Empty reply from server/i,
    PLAIN_NO_CONNECTION,
  ],
];

// The status in the launcher's wording: "status code: 503", "status code 503 from", "(status 500)",
// "(status: 500)".
const STATUS = /\bstatus(?: code)?:? (\d{3})\b/i;

// A folder the launcher may not write to: refused when it is chosen (the text names it), or met by
// a download's temporary file.
const NOT_WRITABLE = /cannot write to the game folder (.*?) \(|failed to create (?:temp|temporary) file: (?:Permission denied|Operation not permitted|Read-only file system|Access is denied)/i;

// The plain sentence for a launcher's error text, or null when it is none of the common causes.
// `gameFolder` is the folder in use, for a failure whose text does not name it.
export function plainCause(text: string, gameFolder = ''): string | null {
  const unwritable = NOT_WRITABLE.exec(text);
  if (unwritable) return plainNotWritable(unwritable[1] ?? gameFolder);
  for (const [pattern, sentence] of CAUSES) {
    if (pattern.test(text)) return sentence;
  }
  const status = Number(STATUS.exec(text)?.[1] ?? 0);
  if (status >= 500 && status <= 599) return plainServerError(status);
  if (status === 404) return plainNotFound(status);
  return null;
}
