/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_KESTRUNE_WEBSITE_URL?: string;
  readonly VITE_KESTRUNE_CHAT_URL?: string;
  readonly VITE_KESTRUNE_WIKI_URL?: string;
}
