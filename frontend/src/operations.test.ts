import { describe, expect, it } from 'vitest';

import launcherTable from '../../src/app/bridge.cpp?raw';
import type { Bridge } from './bridge';
import { operations } from './operations';

// The operation names the launcher registers: the string that comes right before a member
// pointer of App, as in `add("StartUpdate", &App::StartUpdate)`.
function registeredOperations(source: string): string[] {
  return [...source.matchAll(/"(\w+)"\s*,\s*&\s*\w+::\w+/g)].map((m) => m[1]!);
}

describe('operations', () => {
  it('are the ones the launcher registers, each once', () => {
    const registered = registeredOperations(launcherTable);
    expect(new Set(registered).size).toBe(registered.length);
    expect([...registered].sort()).toEqual(Object.keys(operations).sort());
  });

  it('reads the table however its entries are spaced', () => {
    const source = 'add("Greet", &App::Greet);\n  add( "Login" ,&App::Login );\n  log("not", "an operation");';
    expect(registeredOperations(source)).toEqual(['Greet', 'Login']);
  });

  // Checked by the type checker (tsc), not at run time: each line must be refused.
  it('type-checks calls by name, arguments and result', () => {
    const wrongCalls = (bridge: Bridge) => {
      // @ts-expect-error an operation the launcher does not have
      void bridge.call('Nope');
      // @ts-expect-error Login takes a user name and a password
      void bridge.call('Login', 'demo');
      // @ts-expect-error SetDebugEnabled takes a boolean
      void bridge.call('SetDebugEnabled', 'yes');
      // @ts-expect-error an account's id is a string
      void bridge.call('GetActiveAccount').then((account): number => account.id);
      // @ts-expect-error an operation that only succeeds or fails answers null
      void bridge.call('StartUpdate').then((done): boolean => done);
    };
    expect(wrongCalls).toBeTypeOf('function');
  });
});
