// The page's own settings, fixed when the page is built (VITE_KESTRUNE_* variables).

function base(value: string | undefined, fallback: string): string {
  return (value && value.trim() !== '' ? value : fallback).replace(/\/+$/, '');
}

export const websiteUrl = base(import.meta.env.VITE_KESTRUNE_WEBSITE_URL, 'https://kestrune.example');
export const chatInviteUrl = base(import.meta.env.VITE_KESTRUNE_CHAT_URL, 'https://chat.kestrune.example/invite');
export const wikiUrl = base(import.meta.env.VITE_KESTRUNE_WIKI_URL, 'https://wiki.kestrune.example');

export interface HeaderLink {
  label: string;
  url: string;
}

export const headerLinks: readonly HeaderLink[] = [
  { label: 'Website', url: `${websiteUrl}/` },
  { label: 'Discord', url: chatInviteUrl },
  { label: 'Wiki', url: wikiUrl },
  { label: 'Shop', url: `${websiteUrl}/shop` },
];
