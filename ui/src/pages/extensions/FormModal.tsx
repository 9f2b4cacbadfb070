import { useState, type ReactNode } from 'react';
import { useTranslate } from '../../i18n';
import { Button, Modal, toast } from '../../kit';

// A dialog that edits something and saves it: Cancel, and a primary button that shows a spinner
// while `onOk` runs. A failure of `onOk` is toasted and keeps the dialog open.
export function FormModal({
  open,
  onClose,
  title,
  size = 'wide',
  okText,
  okClass,
  disabled = false,
  onOk,
  children,
}: {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  size?: 'wide' | 'xwide';
  okText?: string;
  okClass?: string;
  disabled?: boolean;
  onOk: () => Promise<void>;
  children?: ReactNode;
}) {
  const t = useTranslate();
  const [busy, setBusy] = useState(false);
  const ok = async () => {
    setBusy(true);
    try {
      await onOk();
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      open={open}
      size={size}
      onClose={onClose}
      title={title}
      footer={
        <>
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button variant="primary" className={okClass} loading={busy} disabled={disabled} onClick={ok}>
            {okText ?? t('common.save')}
          </Button>
        </>
      }
    >
      {children}
    </Modal>
  );
}
