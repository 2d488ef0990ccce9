// Shown over the chat view while files are dragged over it.

import { UploadIcon } from "../../components/icons";
import "./DropOverlay.css";

export function DropOverlay() {
  return (
    <div className="drop-overlay" data-testid="drop-overlay">
      <UploadIcon size={48} className="drop-overlay-icon" />
      <div className="drop-overlay-title">Drop files to upload as context</div>
      <div className="drop-overlay-types">PDF, DOCX, TXT, PNG, JPG, JPEG, WEBP</div>
    </div>
  );
}
