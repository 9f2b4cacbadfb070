import { useEffect, useState } from 'react';
import { Copy, Minus, Square, X } from 'lucide-react';
import { appWindow } from '../bridge';

export function WindowControls() {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let live = true;
    const read = () =>
      appWindow.isMaximized().then(
        (m) => live && setMaximized(m),
        () => {},
      );
    read();
    const off = appWindow.onResized(read);
    return () => {
      live = false;
      off();
    };
  }, []);

  return (
    <div className="win-controls">
      <button type="button" className="win-btn" aria-label="minimize" onClick={() => appWindow.minimize().catch(() => {})}>
        <Minus size={15} />
      </button>
      <button type="button" className="win-btn" aria-label="maximize" onClick={() => appWindow.toggleMaximize().catch(() => {})}>
        {maximized ? <Copy size={13} className="flip-rtl" /> : <Square size={13} />}
      </button>
      <button type="button" className="win-btn close" aria-label="close" onClick={() => appWindow.close().catch(() => {})}>
        <X size={16} />
      </button>
    </div>
  );
}
