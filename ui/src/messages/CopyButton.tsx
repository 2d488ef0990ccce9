// A button that copies a text and says so for a moment.

import { useEffect, useState } from "react";
import { CheckIcon, CopyIcon } from "../components/icons";
import { copyText, useNativeClipboard } from "./copyText";

const COPIED_MS = 1500;

export function CopyButton({ text, label, className }: { text: () => string; label: string; className: string }) {
  const [copied, setCopied] = useState<boolean | null>(null);
  const native = useNativeClipboard();
  useEffect(() => {
    if (copied === null) return;
    const timer = setTimeout(() => setCopied(null), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <button
      type="button"
      className={className}
      title={label}
      aria-label={label}
      data-copied={copied === null ? undefined : String(copied)}
      onClick={() => void copyText(text(), native).then(setCopied)}
    >
      {copied ? <CheckIcon size={14} /> : <CopyIcon size={14} />}
      <span>{copied === null ? "Copy" : copied ? "Copied" : "Copy failed"}</span>
    </button>
  );
}
