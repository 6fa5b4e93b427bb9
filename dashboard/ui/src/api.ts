// The browser API of the dashboard: JSON in and out, the session cookie sent
// by the browser, the CSRF token on every request that changes something.

export interface Report {
  cpu?: { usage: number };
  ram?: { total: number; used: number };
  swap?: { total: number; used: number };
  load?: { load1: number; load5: number; load15: number };
  disk?: { total: number; used: number };
  network?: { up: number; down: number; totalUp: number; totalDown: number };
  connections?: { tcp: number; udp: number };
  gpu?: {
    count?: number;
    average_usage?: number;
    detailed_info?: { name: string; memory_total: number; memory_used: number; utilization: number; temperature: number }[];
    models?: string[];
  };
  uptime?: number;
  process?: number;
  message?: string;
}

export interface BasicInfo {
  arch?: string;
  cpu_cores?: number;
  cpu_name?: string;
  cpu_physical_cores?: number;
  disk_total?: number;
  gpu_name?: string;
  ipv4?: string;
  ipv6?: string;
  kernel_version?: string;
  mem_total?: number;
  os?: string;
  swap_total?: number;
  version?: string;
  virtualization?: string;
}

export interface Host {
  uuid: string;
  name: string;
  online: boolean;
  last_seen: number | null;
  report: Report | null;
  monthly: { up: number; down: number } | null;
  basic_info?: BasicInfo | null;
  tags?: string[];
  alerts?: number; // firing alerts
}

export interface Point {
  time: number;
  cpu: number;
  ram_used: number;
  ram_total: number;
  swap_used: number;
  swap_total: number;
  disk_used: number;
  disk_total: number;
  net_up: number;
  net_down: number;
  net_total_up: number;
  net_total_down: number;
  tcp: number;
  udp: number;
  load1: number;
  load5: number;
  load15: number;
  process: number;
  uptime: number;
  gpu_usage: number | null;
}

export interface Task {
  task_id: string;
  host: string;
  command: string;
  operator: string;
  created_at: number;
  finished: boolean;
  output: string;
  exit_code: number | null;
  finished_at: number | null;
}

export interface PingTask {
  id: number;
  name: string;
  type: string;
  target: string;
  interval: number;
  hosts: string[];
}

export interface AuditEntry {
  id: number;
  time: number;
  operator: string;
  host: string;
  action: string;
  detail: string;
  peer: string;
}

export interface FileResult {
  uuid?: string;
  request_id?: string;
  op?: string;
  ok: boolean;
  error?: string;
  data?: unknown;
  result?: unknown;
}

export interface FileInfo {
  name: string;
  path: string;
  is_dir: boolean;
  is_symlink: boolean;
  size: number;
  mode: string;
  mode_octal: string;
  uid: number;
  gid: number;
  owner: string;
  group: string;
  modified_at: string;
  target?: string;
}

export interface SearchMatch {
  path: string;
  line: number;
  text?: string;
  is_dir: boolean;
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

let csrfToken = '';
let onUnauthorized: () => void = () => {};

export function setSession(token: string): void {
  csrfToken = token;
}

export function whenUnauthorized(callback: () => void): void {
  onUnauthorized = callback;
}

export function csrfHeaders(method: string): Record<string, string> {
  return method === 'GET' || method === 'HEAD' ? {} : { 'X-CSRF-Token': csrfToken };
}

async function errorOf(response: Response): Promise<ApiError> {
  let message = `${response.status} ${response.statusText}`;
  try {
    const body = await response.json();
    if (body && typeof body.error === 'string' && body.error) message = body.error;
  } catch {
    // not JSON: keep the status line
  }
  if (response.status === 429) {
    const after = response.headers.get('Retry-After');
    if (after) message += ` (try again in ${after} s)`;
  }
  return new ApiError(response.status, message);
}

export async function request(
  method: string,
  path: string,
  body?: BodyInit | null,
  headers: Record<string, string> = {},
  signal?: AbortSignal,
): Promise<Response> {
  const response = await fetch(path, {
    method,
    body: body ?? undefined,
    credentials: 'same-origin',
    headers: { ...csrfHeaders(method), ...headers },
    signal,
  });
  if (!response.ok) {
    const error = await errorOf(response);
    if (response.status === 401 && path !== '/api/web/login') onUnauthorized();
    throw error;
  }
  return response;
}

export async function api<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const response = await request(
    method,
    path,
    body === undefined ? undefined : JSON.stringify(body),
    body === undefined ? {} : { 'Content-Type': 'application/json' },
    signal,
  );
  if (response.status === 204) return undefined as T;
  const text = await response.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

export const enc = encodeURIComponent;

// A file operation on the agent. A result with "ok" false becomes an error
// carrying the agent's text.
export async function fileOp<T>(host: string, op: string, args: Record<string, unknown>): Promise<T> {
  const result = await api<FileResult>('POST', `/api/web/hosts/${enc(host)}/files`, { op, args });
  return unwrapFileResult<T>(result);
}

export function unwrapFileResult<T>(result: FileResult): T {
  if (!result || !result.ok) throw new ApiError(200, result?.error || 'the operation failed');
  return (result.data ?? result.result) as T;
}
