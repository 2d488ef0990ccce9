// The uploaded documents between the messages and the input, with their processing status.

import { memo } from "react";
import type { UploadedDocument } from "../../bridge/types";
import { useAppSelector } from "../../state";
import { canRemove, fileDetails, fileIconKind, statusIconKind, statusTone } from "./fileTray";
import { CloseIcon, FileTypeIcon, FolderIcon, StatusIcon, TrashIcon } from "../../components/icons";
import { visibleName } from "../../components/visibleName";
import "./FileTray.css";

const NO_DOCUMENTS: UploadedDocument[] = [];

export interface FileTrayProps {
  onClearAll(): void;
  onRemove(id: string): void;
}

export const FileTray = memo(function FileTray({ onClearAll, onRemove }: FileTrayProps) {
  const documents = useAppSelector((s) => s.uploadedDocuments, NO_DOCUMENTS);
  if (documents.length === 0) return null;
  return (
    <div className="file-tray" data-testid="file-tray">
      <div className="file-tray-header">
        <span className="file-tray-label">
          <FolderIcon size={13} className="file-tray-label-icon" />
          Context Files ({documents.length})
        </span>
        <button type="button" className="file-tray-clear" title="Clear all context files" onClick={onClearAll}>
          <TrashIcon size={11} />
          Clear all
        </button>
      </div>
      <div className="file-tray-list">
        {documents.map((doc) => (
          <FileTrayItem key={doc.id} doc={doc} onRemove={onRemove} />
        ))}
      </div>
    </div>
  );
});

const FileTrayItem = memo(function FileTrayItem({ doc, onRemove }: { doc: UploadedDocument; onRemove(id: string): void }) {
  const tone = statusTone(doc.status);
  const icon = fileIconKind(doc.fileType);
  const details = fileDetails(doc.fileSize, doc.chunkCount);
  // The name as visible text: no control or reordering character acts in it.
  const name = visibleName(doc.fileName);
  const status = visibleName(doc.statusMessage);
  return (
    <div className={`file-tray-item file-tray-item--${tone}`} data-testid="file-tray-item" data-status={doc.status}>
      <span className={`file-tray-icon file-tray-icon--${icon}`}>
        <FileTypeIcon kind={icon} />
      </span>
      <div className="file-tray-info">
        <div className="file-tray-name" title={name}>
          <bdi>{name}</bdi>
        </div>
        <div className="file-tray-meta">
          {details.size && <span className="file-tray-size">{details.size}</span>}
          {details.chunks && <span className="file-tray-chunks">{details.chunks}</span>}
          <span className={`file-tray-status file-tray-status--${tone}`} title={status}>
            <StatusIcon kind={statusIconKind(doc.status)} className={tone === "busy" ? "file-tray-spin" : undefined} />
            <bdi>{status}</bdi>
          </span>
        </div>
      </div>
      {canRemove(doc.status) && (
        <button
          type="button"
          className="file-tray-remove"
          title={`Remove ${name}`}
          aria-label={`Remove ${name}`}
          onClick={() => onRemove(doc.id)}
        >
          <CloseIcon size={12} />
        </button>
      )}
    </div>
  );
});
