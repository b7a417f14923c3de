// The App operations the launcher answers on the bridge: for each, its arguments in order and its
// result as the launcher sends it (JSON). An operation that only succeeds or fails answers null.
// The launcher's table of operations is in src/app/bridge.cpp; operations.test.ts keeps the two
// lists of names equal.

// An account as the page receives it: its id and user name, nothing else.
export interface AccountRecord {
  id: string;
  username: string;
}

// One file of a game update list.
export interface FileEntryRecord {
  path: string;
  sha1: string;
  file: string;
  flags: number;
  size: number;
  folder: boolean;
  full_path?: string;
  local_path?: string;
  is_private?: true;
}

// The answer of a game update check; files_to_update is null when there are none.
export interface GameUpdateRecord {
  files_to_update: FileEntryRecord[] | null;
  total_size: number;
  total_files: number;
  has_updates: boolean;
}

// The answer of a launcher update check (also the payload of "autoupdate:check").
export interface LauncherUpdateRecord {
  available: boolean;
  current_version: string;
  latest_version: string;
  download_url: string;
  size: number;
  checksum: string;
  error?: string;
}

export interface GameFolderRecord {
  current: string;
  suggested: string;
  configured: boolean;
}

export interface NewsRecord {
  id: number;
  title: string;
  imageUrl: string;
  created_at: string;
}

// An operation's arguments and result, for the type checker only: the values are never read.
export interface Operation<Args extends unknown[], Result> {
  readonly args: Args;
  readonly result: Result;
}

function op<Args extends unknown[] = [], Result = null>(): Operation<Args, Result> {
  return {} as Operation<Args, Result>;
}

export const operations = {
  Greet: op<[name: string], string>(),
  GetStartupError: op<[], string>(),

  Login: op<[username: string, password: string], AccountRecord>(),
  Logout: op<[id: string]>(),
  SwitchAccount: op<[id: string]>(),
  GetAccounts: op<[], AccountRecord[]>(),
  GetActiveAccount: op<[], AccountRecord>(),
  HasAccounts: op<[], boolean>(),
  CanAddAccount: op<[], boolean>(),

  CheckForUpdates: op<[], GameUpdateRecord>(),
  StartUpdate: op(),
  PauseUpdate: op(),
  ResumeUpdate: op(),
  GetUpdateStatus: op<[], string>(),
  RepairGame: op<[], GameUpdateRecord>(),

  StartGame: op(),
  CheckGameProcessRunning: op<[], boolean>(),
  GetRunningGameClientCount: op<[], number>(),
  KillGameProcess: op(),

  CheckForLauncherUpdates: op<[], LauncherUpdateRecord>(),
  DownloadLauncherUpdate: op(),
  InstallLauncherUpdate: op(),
  CancelLauncherUpdate: op(),
  GetLauncherUpdateInfo: op<[], LauncherUpdateRecord | null>(),
  GetLauncherUpdateStatus: op<[], string>(),
  GetLauncherVersion: op<[], string>(),

  GetGameFolderInfo: op<[], GameFolderRecord>(),
  OpenGameFolderDialog: op<[start: string], string>(),
  UpdateGameFolder: op<[folder: string], GameUpdateRecord>(),
  UpdateGameFolderQuick: op<[folder: string]>(),
  GetDebugEnabled: op<[], boolean>(),
  SetDebugEnabled: op<[enabled: boolean]>(),
  IsLogFileActive: op<[], boolean>(),
  // Bytes per second, 0 for no limit.
  GetDownloadSpeedLimit: op<[], number>(),
  SetDownloadSpeedLimit: op<[bytesPerSecond: number]>(),
  OpenLogFile: op(),
  OpenNostaleConfig: op(),
  FetchNews: op<[], NewsRecord[]>(),
  GetSupportReport: op<[], string>(),
};

export type Operations = typeof operations;
export type OperationName = keyof Operations;
export type OperationArgs<N extends OperationName> = Operations[N]['args'];
export type OperationResult<N extends OperationName> = Operations[N]['result'];
