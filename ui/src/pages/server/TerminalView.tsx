// The interactive shell of one server in a terminal emulator.
import { useEffect, useRef, useState } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { api, onEvent } from '../../api';
import { isWebAddress, onResync, openUrl } from '../../bridge';
import { translateNow } from '../../i18n';
import { describeError } from '../../i18n/describeError';
import { Spinner, toast } from '../../kit';
import { TerminalSession, terminalLinkHandler } from './terminal';

const BACKGROUND = '#0a0c16';

export default function TerminalView({ serverId }: { serverId: string }) {
  const hostRef = useRef<HTMLDivElement>(null);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    const host = hostRef.current;
    if (!host) return;
    const term = new Terminal({
      fontFamily: '"Cascadia Code", Consolas, monospace',
      fontSize: 13,
      cursorBlink: true,
      scrollback: 10000,
      theme: { background: BACKGROUND, foreground: '#e6e8f2', cursor: '#7c6cff', selectionBackground: '#7c6cff55' },
      linkHandler: terminalLinkHandler(openUrl, isWebAddress),
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host);
    const fitNow = () => {
      try {
        fit.fit();
      } catch {
        // a host without a size yet (hidden) cannot be measured
      }
    };
    fitNow();

    const session = new TerminalSession(
      {
        open: (cols, rows) => api.terminalOpen(serverId, cols, rows),
        write: (id, data) => api.terminalWrite(id, data),
        resize: (id, cols, rows) => api.terminalResize(id, cols, rows),
        close: (id) => api.terminalClose(id),
      },
      {
        data: (bytes) => term.write(bytes),
        exit: () => term.write('\r\n\x1b[33m[session closed]\x1b[0m\r\n'),
      },
    );

    let alive = true;
    const offs: (() => void)[] = [];
    const keep = (off: () => void) => (alive ? offs.push(off) : off());

    // Output sent while the event feed was down is gone for good: the terminal says so where it
    // happened.
    offs.push(
      onResync(() => {
        if (session.termId !== null) term.write(`\r\n\x1b[33m${translateNow('conn.gap')}\x1b[0m\r\n`);
      }),
    );

    const input = term.onData((text) => session.input(text));
    const observer = new ResizeObserver(() => {
      fitNow();
      session.resize(term.cols, term.rows);
    });
    observer.observe(host);

    (async () => {
      try {
        await Promise.all([
          onEvent('terminal-data', (e) => session.onData(e.payload)).then(keep),
          onEvent('terminal-exit', (e) => session.onExit(e.payload)).then(keep),
        ]);
        if (!alive) return;
        if (!(await session.open(Math.max(2, term.cols), Math.max(1, term.rows)))) return;
        setReady(true);
        term.focus();
      } catch (e) {
        if (!alive) return;
        toast.err(e);
        term.write(`\r\n\x1b[31m${describeError(e)}\x1b[0m\r\n`);
        setReady(true);
      }
    })();

    return () => {
      alive = false;
      observer.disconnect();
      input.dispose();
      for (const off of offs) off();
      session.dispose();
      term.dispose();
    };
  }, [serverId]);

  return (
    <div className="terminal-wrap">
      <div ref={hostRef} className="terminal-host" dir="ltr" style={{ background: BACKGROUND }} data-ready={ready ? 'true' : 'false'} />
      {!ready && (
        <div className="terminal-cover">
          <Spinner size={22} />
        </div>
      )}
    </div>
  );
}
