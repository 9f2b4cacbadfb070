import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  error: unknown;
  failed: boolean;
}

function describe(error: unknown): string {
  if (error instanceof Error) return error.stack || error.message || String(error);
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
  return String(error);
}

// Replaces a page that failed to render by a panel that does not depend on the stylesheet.
export class ErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('UI crashed', error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const en = document.documentElement.lang === 'en';
    return (
      <div
        dir={en ? 'ltr' : 'rtl'}
        style={{
          height: '100vh',
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          padding: 24,
          color: '#e5e7eb',
          background: '#0b0f17',
          fontFamily: 'Vazirmatn, system-ui, sans-serif',
          boxSizing: 'border-box',
        }}
      >
        <div style={{ maxWidth: 640, width: '100%' }}>
          <h2 style={{ margin: '0 0 8px' }}>{en ? 'Part of the app hit an error' : 'بخشی از برنامه با خطا روبه‌رو شد'}</h2>
          <p style={{ margin: '0 0 16px' }}>{en ? 'Your data is safe. Reload to continue.' : 'اطلاعات شما سالم است. دوباره بارگذاری کنید.'}</p>
          <pre
            dir="ltr"
            style={{
              whiteSpace: 'pre-wrap',
              wordBreak: 'break-word',
              overflow: 'auto',
              maxHeight: 240,
              fontSize: 12,
              background: '#111827',
              padding: 12,
              borderRadius: 10,
              margin: '0 0 16px',
            }}
          >
            {describe(this.state.error)}
          </pre>
          <button
            type="button"
            onClick={() => window.location.reload()}
            style={{ padding: '8px 16px', borderRadius: 10, border: 'none', color: '#fff', background: '#7c6cff', cursor: 'pointer' }}
          >
            {en ? 'Reload' : 'بارگذاری دوباره'}
          </button>
        </div>
      </div>
    );
  }
}
