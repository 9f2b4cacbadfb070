// One remote shell behind the terminal view, apart from the emulator and React. Output that
// arrives before the terminal's id is known is kept (up to a bound) and replayed once the id
// comes, so the banner and first prompt are not lost; output of other terminals is dropped.
// Input goes out one write at a time; what is typed meanwhile joins the next write.
import type { TerminalData, TerminalExit } from '../../api';

export interface TerminalTransport {
  open(cols: number, rows: number): Promise<string>;
  write(termId: string, data: string): Promise<unknown>;
  resize(termId: string, cols: number, rows: number): Promise<unknown>;
  close(termId: string): Promise<unknown>;
}

export interface TerminalOutput {
  data(bytes: Uint8Array): void;
  exit(): void;
}

// Early output kept while the open is under way, counted in base64 characters.
export const EARLY_OUTPUT_MAX = 1 << 20;

type Early = { kind: 'data'; e: TerminalData } | { kind: 'exit'; e: TerminalExit };

export function decodeBase64(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export class TerminalSession {
  private id: string | null = null;
  private disposed = false;
  private early: Early[] | null = [];
  private earlySize = 0;
  private writing = false;
  private queued = '';

  constructor(
    private readonly transport: TerminalTransport,
    private readonly out: TerminalOutput,
  ) {}

  get termId(): string | null {
    return this.id;
  }

  // Opens the remote terminal. Resolves false when the view was disposed meanwhile (the new
  // terminal is then closed at once); a failure rejects.
  async open(cols: number, rows: number): Promise<boolean> {
    const id = await this.transport.open(cols, rows);
    if (this.disposed) {
      this.transport.close(id).catch(() => {});
      return false;
    }
    this.id = id;
    const early = this.early ?? [];
    this.early = null;
    for (const item of early) {
      if (item.e.termId !== id) continue;
      if (item.kind === 'data') this.onData(item.e);
      else this.onExit(item.e);
    }
    this.pump();
    return true;
  }

  private keep(item: Early, size: number): void {
    if (!this.early || this.earlySize + size > EARLY_OUTPUT_MAX) return;
    this.early.push(item);
    this.earlySize += size;
  }

  onData(e: TerminalData): void {
    if (this.disposed) return;
    if (this.id === null) return this.keep({ kind: 'data', e }, e.data.length);
    if (e.termId !== this.id) return;
    let bytes: Uint8Array;
    try {
      bytes = decodeBase64(e.data);
    } catch {
      return;
    }
    this.out.data(bytes);
  }

  onExit(e: TerminalExit): void {
    if (this.disposed) return;
    if (this.id === null) return this.keep({ kind: 'exit', e }, 0);
    if (e.termId === this.id) this.out.exit();
  }

  input(text: string): void {
    if (this.disposed || this.id === null || text === '') return;
    this.queued += text;
    this.pump();
  }

  private pump(): void {
    if (this.writing || this.queued === '' || this.id === null || this.disposed) return;
    const data = this.queued;
    this.queued = '';
    this.writing = true;
    this.transport
      .write(this.id, data)
      .catch(() => {})
      .finally(() => {
        this.writing = false;
        this.pump();
      });
  }

  resize(cols: number, rows: number): void {
    if (this.disposed || this.id === null) return;
    this.transport.resize(this.id, Math.max(2, cols), Math.max(1, rows)).catch(() => {});
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.early = null;
    this.queued = '';
    if (this.id !== null) this.transport.close(this.id).catch(() => {});
  }
}

// Links a server prints (OSC 8) open only as web addresses, through the page's opener; any other
// scheme is left alone.
export function terminalLinkHandler(open: (url: string) => unknown, isWeb: (url: string) => boolean) {
  return {
    activate(_event: MouseEvent, uri: string) {
      if (isWeb(uri)) void Promise.resolve(open(uri)).catch(() => {});
    },
    allowNonHttpProtocols: false,
  };
}
