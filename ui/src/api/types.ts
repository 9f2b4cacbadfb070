// Records the back end answers and accepts, in the JSON form the commands use (camelCase keys).
// Large answers are typed as far as the page reads them; unknown extra keys may be present.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

// ---- application core ----

export type ActivityLevel = 'info' | 'success' | 'warning' | 'error';

export interface ActivityEntry {
  id: number;
  ts: string;
  level: ActivityLevel;
  category: string;
  message: string;
  details: string;
}

export interface ReleaseSection {
  title: string;
  items: string[];
}
export interface Release {
  version: string;
  date: string;
  sections: ReleaseSection[];
}

export interface AppInfo {
  version: string;
  portable: boolean;
  dataDir: string;
  os: string;
  arch: string;
  releases: Release[];
}

export type Settings = Record<string, string>;

export interface DashboardDeploy {
  id: string;
  projectId: string;
  serverId: string;
  ts: string;
  status: string;
  summary: string;
  log: string;
}

export interface Dashboard {
  activity: ActivityEntry[];
  byPlatform: Record<string, number>;
  connected: string[];
  deployCount: number;
  deploys: DashboardDeploy[];
  favorites: Project[];
  projects: number;
  recent: Project[];
  serverList: Server[];
  servers: number;
  // The most used stack words with their counts, most used first.
  stacks: [string, number][];
  unscanned: number;
}

export interface TrayQuickProject {
  id: string;
  name: string;
  platform: string;
  favorite: boolean;
  server: string | null;
  online: boolean;
}

export interface TraySummary {
  version: string;
  projects: number;
  connected: number;
  servers: number;
  jobs: number;
  quick: TrayQuickProject[];
  lang: string;
}

// ---- local projects ----

export type Platform = 'desktop' | 'mobile' | 'web' | 'backend' | 'library' | 'unknown';

export interface DeployConfig {
  serverId: string;
  remotePath: string;
  localSubdir: string;
  excludes: string[];
  preLocal: string[];
  postRemote: string[];
  deleteExtra: boolean;
}

export interface Project {
  id: string;
  name: string;
  path: string;
  stacks: string[];
  platform: Platform | string;
  tags: string[];
  favorite: boolean;
  color: string;
  notes: string;
  deploy: DeployConfig | null;
  serverId: string | null;
  remotePath: string;
  remoteExtra: string[];
  createdAt: string;
  updatedAt: string;
  lastScanAt: string | null;
  // "public", "private", "tools", or "" for none
  category: string;
}

export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modified: number;
  permissions: string | null;
}

export interface SearchHit {
  path: string;
  line: number;
  text: string;
}

export interface ScanWarning {
  code: string;
  count: number;
}

export interface ScanResult {
  totals: { files: number; lines: number; bytes: number };
  todo: number;
  fixme: number;
  warnings: ScanWarning[];
  secrets: { kind: string; file: string }[];
  durationMs: number;
  scannedAt: string;
  languages: { name: string; lines: number }[];
  git: {
    isRepo: boolean;
    branch: string | null;
    commits: number;
    dirty: number;
    lastCommit: { message: string; author: string; date: string } | null;
    remote: string | null;
  } | null;
  manifests: {
    npm?: { dependencies?: Record<string, string>; scripts?: Record<string, string> } | null;
    cargo?: { dependencies?: Record<string, unknown> } | null;
    pubspec?: { dependencies?: Record<string, unknown> } | null;
    composer?: { require?: Record<string, string>; scripts?: Record<string, unknown> } | null;
    pip?: { dependencies?: string[] } | null;
    go?: { require?: string[] } | null;
  };
  infra: string[];
  envFiles: string[];
  largestFiles: { path: string; bytes: number }[];
  readme: string | null;
}

export interface ProjectTask {
  group: string;
  label: string;
  command: string;
}

export interface ProjectDetails {
  project: Project;
  scan: ScanResult | null;
  tasks: ProjectTask[];
  exists: boolean;
}

export interface DiscoveredProject {
  name: string;
  path: string;
  stacks: string[];
  platform: string;
  markers: string[];
  alreadyAdded: boolean;
}

export interface ScanProgress {
  projectId: string;
  index: number;
  total: number;
  done: boolean;
  error: string | null;
}

export interface BackupEntry {
  id: string;
  ts: string;
  size: number;
}

export interface GitFileStatus {
  path: string;
  index: string;
  worktree: string;
}

export interface GitStatus {
  isRepo: boolean;
  branch: string;
  ahead: number;
  behind: number;
  hasRemote: boolean;
  files: GitFileStatus[];
}

export interface GitCommit {
  hash: string;
  short: string;
  author: string;
  date: string;
  message: string;
}

export interface GitBranch {
  name: string;
  current: boolean;
  remote?: boolean;
}

export type GitOp =
  | 'init'
  | 'pull'
  | 'push'
  | 'fetch'
  | 'stash'
  | 'stash-pop'
  | 'discard'
  | 'checkout'
  | 'new-branch';

export type OpenWith = 'explorer' | 'code' | 'terminal';

// ---- servers ----

export type AuthType = 'password' | 'key';

export interface Server {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  authType: AuthType | string;
  keyPath: string | null;
  useSudo: boolean;
  hostFingerprint: string | null;
  kind: string;
  tags: string[];
  color: string | null;
  notes: string;
  defaultPath: string;
  createdAt: string;
  hasPassword: boolean;
  hasPassphrase: boolean;
  hasSudoPassword: boolean;
}

export interface ServerInput {
  id?: string | null;
  name: string;
  host: string;
  port: number;
  username: string;
  authType: AuthType | string;
  keyPath: string | null;
  useSudo: boolean;
  kind: string;
  tags: string[];
  color: string | null;
  notes: string;
  defaultPath: string;
  // null keeps the stored secret, "" deletes it, any other text replaces it
  password: string | null;
  passphrase: string | null;
  sudoPassword: string | null;
}

// Answer of server_connect: the probe's facts as texts.
export interface ServerProbe {
  host: string;
  os: string;
  kernel: string;
  arch: string;
  uptime: string;
  load: string;
  cpus: string;
  cpu: string;
  mem_total: string;
  mem_used: string;
  swap_total: string;
  swap_used: string;
  disk_total: string;
  disk_used: string;
  whoami: string;
  tools: string[];
  [k: string]: unknown;
}

export interface CmdOutput {
  stdout: string;
  stderr: string;
  code: number | null;
}

export interface LocalLink {
  projectId: string;
  path: string;
}

export type RemoteFsOp = 'mkdir' | 'touch' | 'rename' | 'delete';

export interface SyncCompare {
  local: string | null;
  remote: string | null;
  identical: boolean;
}

export interface SystemdUnit {
  name: string;
  description: string;
  active: string;
  sub: string;
  enabled: string;
}

export interface RemoteContainer {
  ID?: string;
  Names?: string;
  Image?: string;
  State?: string;
  Status?: string;
  Ports?: string;
  [k: string]: unknown;
}

export interface Pm2Process {
  name: string;
  status: string;
  cpu: number;
  memory: number;
  restarts: number;
  [k: string]: unknown;
}

export interface RemoteServices {
  systemd: SystemdUnit[];
  docker: RemoteContainer[];
  pm2: Pm2Process[];
  dockerError?: string | null;
}

export type ServiceKind = 'systemd' | 'docker' | 'pm2';

export interface ManagedService {
  id: string;
  serverId: string;
  projectId: string | null;
  name: string;
  kind: string;
  target: string;
  startCmd: string;
  stopCmd: string;
  restartCmd: string;
  statusCmd: string;
  logsCmd: string;
  logFile: string;
}

export type LogSource = 'journal' | 'docker' | 'pm2' | 'file';

export interface LogQuery {
  source: LogSource;
  target: string;
  lines: number;
  filter: string;
  since: string;
}

export interface DockerImage {
  Repository?: string;
  Tag?: string;
  ID?: string;
  Size?: string;
  CreatedSince?: string;
  [k: string]: unknown;
}

export interface TerminalData {
  termId: string;
  data: string; // base64 of the bytes
}
export interface TerminalExit {
  termId: string;
}

// ---- linking and deployment ----

export type MatchStatus = 'confirmed' | 'applied' | 'deployed' | 'suggested' | 'missing' | 'not_found';

export interface RemoteAlternative {
  remotePath: string;
  score: number;
  reason: string;
  [k: string]: unknown;
}

export interface RemoteMatch {
  projectId: string;
  projectName: string;
  remotePath: string;
  score: number;
  reason: string;
  status: MatchStatus | string;
  alternatives: RemoteAlternative[];
  pinnedServerId: string | null;
  services: string[];
  extra: string[];
}

export interface DetectedService {
  kind: string;
  target: string;
  status: string;
  detail: string;
  ports: string[];
  managedId?: string | null;
}

export interface ProjectServices {
  detected: DetectedService[];
  managed: ManagedService[];
  match: RemoteMatch;
  extra: string[];
  roots: string[];
}

export interface DeployPlan {
  upload: string[];
  delete: string[];
  unchanged: number;
  localRoot: string;
  remoteRoot: string;
  uploadBytes: number;
}

export interface DeployRecord {
  id: string;
  projectId: string;
  serverId: string;
  ts: string;
  status: 'success' | 'failed' | string;
  summary: string;
  log: string;
}

export interface DeployProgress {
  deployId: string;
  phase: string;
  message: string;
  current: number;
  total: number;
}

// ---- AI extensions ----

export interface ExtState {
  enabled: boolean;
  scope: 'global' | 'projects' | string;
  projectIds: string[];
  mode?: 'auto' | 'always' | string;
  autoApprove?: boolean;
}

export interface AiRule {
  id: string;
  title: string;
  content: string;
  enabled: boolean;
  scope: 'global' | 'projects' | string;
  projectIds: string[];
  priority: number;
  createdAt: string;
  updatedAt: string;
  builtin: boolean;
}

export interface Provenance {
  origin: string;
  source: string;
  version?: string | null;
  commit?: string | null;
  [k: string]: unknown;
}

export interface SkillInfo {
  id: string;
  name: string;
  description: string;
  files: string[];
  pluginId: string | null;
  pluginName: string | null;
  state: ExtState;
  source: Provenance | null;
}

export interface PluginToolInfo {
  name: string;
  description?: string;
  [k: string]: unknown;
}

export interface PluginInfo {
  id: string;
  name: string;
  version: string;
  description: string;
  author: string;
  tools: PluginToolInfo[];
  mcpServers: string[];
  skills: string[];
  hasInstructions: boolean;
  errors: string[];
  state: ExtState;
  source: Provenance | null;
  unsupported: string[];
}

export interface ExtOverview {
  root: string;
  rules: AiRule[];
  skills: SkillInfo[];
  plugins: PluginInfo[];
}

export type ExtKind = 'skill' | 'plugin';

export interface PluginTestResult {
  tools: { name: string; source: string; description: string }[];
  errors: string[];
}

export interface ExtPreview {
  prompt: string;
  summary: { rules: string[]; skills: string[]; plugins: string[] };
  tools: string[];
}

export interface ClaudeItem {
  kind: ExtKind;
  key: string;
  name: string;
  description: string;
  version: string;
  marketplace: string;
  enabled: boolean;
  installed: boolean;
  unsupported: string[];
}

export interface ClaudeScan {
  found: boolean;
  home: string;
  items: ClaudeItem[];
  marketplaces: unknown[];
}

export interface InstallReport {
  kind: ExtKind | string;
  id: string;
  name: string;
  ok: boolean;
  tools: number;
  skills: number;
  unsupported: string[];
  warnings: string[];
}

export interface MarketRef {
  name: string;
  url: string;
}

export interface MarketPlugin {
  name: string;
  description: string;
  version: string;
  category: string;
  author: string;
  homepage: string;
  keywords: string[];
  marketplace: string;
  installedId: string | null;
  installedVersion: string | null;
  update: boolean;
}

export interface MarketList {
  plugins: MarketPlugin[];
  markets: MarketRef[];
  errors: string[];
}

export interface TrackedItem {
  kind: ExtKind | string;
  id: string;
  origin: string;
  current: string;
}

export interface UpdateCheckResult extends TrackedItem {
  latest: string;
  available: boolean;
  note: string;
}

export interface ExtRootResult {
  root: string;
  skipped: string[];
}

export interface PolicyFile {
  name: string;
  size: number;
  preview: string;
}

export interface ProjectAiRules {
  project: AiRule[];
  general: AiRule[];
  files: PolicyFile[];
  filesEnabled: boolean;
  candidates: string[];
}

// ---- AI assistant ----

export interface AiProvider {
  id: string;
  name: string;
  kind: string;
  baseUrl: string;
  model: string;
  temperature: number | null;
  maxTokens: number;
  isDefault: boolean;
  hasKey: boolean;
  options: Json;
}

export interface AiProviderInput {
  id?: string | null;
  name: string;
  kind: string;
  baseUrl: string;
  model: string;
  temperature: number;
  maxTokens: number;
  isDefault: boolean;
  // null keeps the stored key, "" removes it, any other text replaces it
  apiKey?: string | null;
  options?: Json;
}

export interface ChatSession {
  id: string;
  title: string;
  projectId: string | null;
  serverId: string | null;
  remoteRoot: string;
  providerId: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface ChatStep {
  id: string;
  name: string;
  args: Json;
  plugin?: { name: string; tool: string } | null;
  approved?: boolean;
  output?: string;
}

export interface AssistantMeta {
  steps?: ChatStep[];
  provider?: string;
  providerId?: string;
  model?: string;
  ext?: { rules: string[]; skills: string[]; plugins: string[] };
  error?: string;
  cli?: string;
  cliSession?: string | null;
  cost?: number | null;
}

export interface ChatMessage {
  id: string;
  sessionId: string;
  role: 'user' | 'assistant' | string;
  content: string;
  meta: AssistantMeta | null;
  createdAt: string;
}

export type ChatMode = 'read' | 'edit' | 'auto' | 'plan' | 'full';

export interface ChatOpts {
  model: string;
  effort: string;
  mode: ChatMode | string;
}

export type AiEventKind = 'delta' | 'ext' | 'tool_call' | 'tool_result' | 'approval' | 'cli' | 'error' | 'done';

export interface AiEvent {
  sessionId: string;
  kind: AiEventKind | string;
  text?: string;
  data?: Json;
}

export interface SafetyReview {
  verdict: 'safe' | 'caution' | 'danger';
  summary: unknown;
  risks: unknown;
  suggestion: unknown;
  provider: string;
  [k: string]: unknown;
}

export type CliKind = 'claude-cli' | 'gemini-cli';

export interface CliStatus {
  found: boolean;
  version: string;
  path: string;
  install: string;
  ignoredOverride?: string | null;
  invalid?: string | null;
  error?: string | null;
}

// ---- local tooling ----

export interface JobOutput {
  jobId: string;
  data: string;
  stream: 'stdout' | 'stderr';
}

export interface JobExit {
  jobId: string;
  code: number | null;
  cancelled: boolean;
}

export interface ToolInfo {
  binary: string;
  category: string;
  homepage: string;
  id: string;
  install: string | null;
  installed: boolean;
  uninstall: string | null;
  version: string;
  [k: string]: unknown;
}

export type DockerListKind = 'containers' | 'images';
export type DockerAction = 'start' | 'stop' | 'restart' | 'logs' | 'remove' | 'remove-image';

export interface DockerEntry {
  ID?: string;
  Names?: string;
  Image?: string;
  State?: string;
  Status?: string;
  Repository?: string;
  Tag?: string;
  Size?: string;
  [k: string]: unknown;
}

export interface EnvCheck {
  id: string;
  severity: 'ok' | 'warn' | 'error' | 'info';
  kind: string;
  detail: string;
  data: Json;
  fix: boolean | null;
}

// ---- self-update ----

export interface UpdateInfo {
  available: boolean;
  current: string;
  version: string;
  date: string;
  notes: string[];
  size: number;
  external_url: null;
}

export interface UpdateProgress {
  stage: 'download' | 'verify';
  done: number;
  total: number;
  speed: number | null;
}
