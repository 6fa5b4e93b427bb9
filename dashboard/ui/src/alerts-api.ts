// Browser API types of alerts, silences and host tags.

export type Condition =
  | 'offline'
  | 'cpu'
  | 'memory'
  | 'swap'
  | 'disk'
  | 'load'
  | 'upload'
  | 'download'
  | 'traffic'
  | 'tcp'
  | 'udp'
  | 'ping_fail'
  | 'ping_latency'
  | 'version';

export interface Channel {
  id: number;
  name: string;
  type: string;
  enabled: boolean;
  settings: Record<string, unknown>;
  created_at: number;
  updated_at: number;
  last_error: string;
  last_error_at: number | null;
  last_delivered_at: number | null;
}

export interface AlertRule {
  id: number;
  name: string;
  enabled: boolean;
  select: 'all' | 'hosts' | 'tag';
  hosts: string[];
  tag: string;
  condition: Condition;
  threshold: number;
  direction?: 'up' | 'down' | 'sum';
  ping_task?: number;
  version?: string;
  duration: number;
  severity: 'info' | 'warning' | 'critical';
  repeat: number;
  channels: number[];
}

export interface AlertState {
  rule: number;
  rule_name: string;
  severity: string;
  host: string;
  host_name: string;
  state: 'pending' | 'firing' | 'resolved';
  since: number;
  value: number;
  event: number | null;
  silenced: boolean;
}

export interface AlertEvent {
  id: number;
  rule: number;
  rule_name: string;
  host: string;
  host_name: string;
  severity: string;
  condition: string;
  value: number;
  threshold: number;
  unit: string;
  started_at: number;
  resolved_at: number | null;
  resolved_value: number | null;
  notified: boolean;
}

export interface PreviewRow {
  host: string;
  name: string;
  value: number | string | null;
  holds: boolean;
}

export interface Silence {
  id: number;
  rule: number;
  host: string;
  starts_at: number;
  ends_at: number;
  repeat: '' | 'daily' | 'weekly';
  until: number;
  reason: string;
  created_by: string;
  created_at: number;
}

// What each condition compares, for labels.
export const conditions: [Condition, string, string][] = [
  ['offline', 'Host offline (no report for N seconds)', 's'],
  ['cpu', 'CPU use above', '%'],
  ['memory', 'Memory use above', '%'],
  ['swap', 'Swap use above', '%'],
  ['disk', 'Disk use above', '%'],
  ['load', 'Load (1 min) above', ''],
  ['upload', 'Upload rate above', 'B/s'],
  ['download', 'Download rate above', 'B/s'],
  ['traffic', 'Monthly traffic above', 'B'],
  ['tcp', 'TCP connections above', ''],
  ['udp', 'UDP connections above', ''],
  ['ping_fail', 'Ping task failing N times in a row', ''],
  ['ping_latency', 'Ping latency above', 'ms'],
  ['version', 'Agent version differs from', ''],
];

export function unitOf(condition: string): string {
  return conditions.find(([c]) => c === condition)?.[2] ?? '';
}
