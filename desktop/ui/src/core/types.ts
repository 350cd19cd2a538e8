// The records the core and the desktop program send to the page (JSON keys as they arrive).

export type Status = 'signedOut' | 'disconnected' | 'preparing' | 'connected' | 'offline' | 'blocked';
export type Mode = 'vpn' | 'proxy';

export interface User {
  id: string;
  email: string;
  plan: string;
  isAdmin?: boolean;
  credits: number;
  devices: { used: number; max: number };
  renewsAt?: string;
}

export interface CountryInfo {
  code: string;
  name: string;
  city: string;
  source: string;
  availability: string;
  ready: boolean;
  latencyMs: number;
  premium: boolean;
  available: boolean;
  modes?: string[];
}

export interface Exit {
  kind: string;
  id: string;
  city: string;
  ip: string;
}

export interface GatewayInfo {
  id: string;
  city: string;
  version: string;
  measurement: string;
  publishedAt: string;
  sourceUrl: string;
  attested: boolean;
}

export interface Step {
  key: string;
  state: string;
  ms?: number;
}

export interface Preparing {
  country: CountryInfo;
  steps: Step[] | null;
  etaSeconds: number;
  failed: boolean;
  alternatives: CountryInfo[];
}

export interface Blocked {
  gatewayId: string;
  gatewayCity: string;
  measurement: string;
  version: string;
  reason: string;
}

export interface SwitchInfo {
  from: Exit;
  to: Exit;
  tookMs: number | null;
  lostPackets: number | null;
  at: number;
}

export interface State {
  status: Status;
  mode: '' | Mode;
  proxy: { host: string; port: number } | null;
  replaced: '' | Mode;
  mock: boolean;
  user: User | null;
  deviceId: string;
  sessionId: string;
  country: CountryInfo | null;
  gateway: GatewayInfo | null;
  exit: Exit | null;
  route: string[] | null;
  connectedAt: number;
  stats: { rxBytes: number; txBytes: number; latencyMs: number };
  preparing: Preparing | null;
  blocked: Blocked | null;
  offline: { attempt: number; retryInSeconds: number } | null;
  switch: SwitchInfo | null;
  killSwitch: { enabled: boolean; active: boolean };
  publicIp: { ip: string; city: string; isp: string } | null;
  error: { code: string; message: string } | null;
  recents: string[] | null;
}

export interface Settings {
  killSwitch: boolean;
  launchAtBoot: boolean;
  publicWifi: boolean;
  dnsProtection: boolean;
  blockIpv6: boolean;
  protocol: 'auto' | 'tcp';
  language: 'fr' | 'en';
  theme: 'auto' | 'light' | 'dark';
  onboarded: boolean;
  excludedApps: string[];
  recents: string[];
}

export interface RelayView {
  enabled: boolean;
  serving: boolean;
  capGb: number;
  todayGb: number;
  peers: number;
  signedToday: number;
  credits: number;
  creditsToday: number;
  networkKind: string;
  networkName: string;
  pausedUntil: number;
  reason: string;
}

export interface Account {
  user: User;
  devices: { id: string; name: string; platform: string; lastSeenAt: string; current: boolean }[];
  plans: { id: string; label: string; priceCents: number; interval: string }[];
}

export interface Check {
  key: string;
  state: string;
  block?: number;
  at?: string;
}

export interface ReceiptView {
  sessionId: string;
  openedAt: number;
  exit: Exit;
  hash: string;
  signedByDevice: boolean;
  signedByExit: boolean;
  anchor: { block: number; at: string } | null;
}

export interface Verification {
  checkedAt: number;
  gateway: GatewayInfo;
  sessionId: string;
  live: boolean;
  checks: Check[];
  receipt: ReceiptView | null;
  siteUrl: string;
}

export interface ServiceStatus {
  bundled: boolean;
  installed: boolean;
  appVersion: string;
}
