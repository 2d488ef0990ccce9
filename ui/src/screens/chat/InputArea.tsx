// The bottom of the chat view: the Flowchart Designer button, the input box with upload,
// web-search, text field and send controls, and the footer line.

import { memo, useRef, useState, type ChangeEvent, type KeyboardEvent } from "react";
import { useAppSelector } from "../../state";
import { canSubmit, inputFooter, inputPlaceholder, submission } from "./chatFlags";
import { ArrowUpIcon, GlobeIcon, GridIcon, LoaderIcon, PaperclipIcon, StopIcon } from "../../components/icons";
import { useChatFlags } from "./useChatFlags";
import "./InputArea.css";

export const MAX_INPUT_HEIGHT = 160;

export interface InputAreaProps {
  onSend(text: string): void;
  onStop(): void;
  onToggleWebSearch(): void;
  onChooseFiles(): void;
  onOpenDiagramEditor(): void;
}

/** Fits the text field to its content, up to MAX_INPUT_HEIGHT, after which it scrolls. */
function fitHeight(field: HTMLTextAreaElement): void {
  field.style.height = "auto";
  field.style.height = `${Math.min(field.scrollHeight, MAX_INPUT_HEIGHT)}px`;
}

export const InputArea = memo(function InputArea(props: InputAreaProps) {
  const { onSend, onStop, onToggleWebSearch, onChooseFiles, onOpenDiagramEditor } = props;
  const flags = useChatFlags();
  const isGenerating = useAppSelector((s) => s.isGenerating, false);
  const isProcessingFile = useAppSelector((s) => s.isProcessingFile, false);
  const webSearchEnabled = useAppSelector((s) => s.webSearchEnabled, false);
  const [text, setText] = useState("");
  const fieldRef = useRef<HTMLTextAreaElement>(null);

  const submit = () => {
    const next = submission(text, isGenerating);
    if (next.kind === "stop") {
      onStop();
    } else if (next.kind === "send") {
      setText("");
      if (fieldRef.current) fieldRef.current.style.height = "auto";
      onSend(next.text);
    }
  };

  const onChange = (e: ChangeEvent<HTMLTextAreaElement>) => {
    setText(e.target.value);
    fitHeight(e.target);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    submit();
  };

  const ready = flags.readyDocuments;
  const sendEnabled = canSubmit(flags.inputLocked, text, isGenerating);
  const boxClass = [
    "chat-input-box",
    ready > 0 && "chat-input-box--documents",
    isGenerating && "chat-input-box--generating",
  ]
    .filter(Boolean)
    .join(" ");
  const uploadClass = [
    "chat-tool-button",
    "chat-upload-button",
    ready > 0 && "chat-upload-button--documents",
    isProcessingFile && "chat-upload-button--processing",
  ]
    .filter(Boolean)
    .join(" ");

  return (
    <div className="chat-input-area">
      <div className="chat-input-toolbar">
        <button
          type="button"
          className="chat-flowchart-button"
          title="Open Flowchart Designer"
          onClick={onOpenDiagramEditor}
        >
          <GridIcon size={16} />
          Flowchart Designer
        </button>
      </div>

      <div className={boxClass}>
        <button
          type="button"
          className={uploadClass}
          data-testid="upload-button"
          title="Upload document or image as context (PDF, DOCX, TXT, PNG, JPG)"
          aria-label={ready > 0 && !isProcessingFile ? `Upload context file, ${ready} ready` : "Upload context file"}
          disabled={isProcessingFile}
          onClick={onChooseFiles}
        >
          {isProcessingFile ? <LoaderIcon size={18} className="chat-upload-spin" /> : <PaperclipIcon size={18} />}
          {ready > 0 && !isProcessingFile && (
            <span className="chat-upload-count" data-testid="upload-count">
              {ready}
            </span>
          )}
        </button>

        <button
          type="button"
          className={`chat-tool-button chat-web-toggle${webSearchEnabled ? " chat-web-toggle--on" : ""}`}
          data-testid="web-search-toggle"
          title={webSearchEnabled ? "Web Search ON — click to disable" : "Web Search OFF — click to enable"}
          aria-pressed={webSearchEnabled}
          onClick={onToggleWebSearch}
        >
          <GlobeIcon size={18} />
        </button>

        <textarea
          ref={fieldRef}
          className="chat-input"
          data-testid="chat-input"
          rows={1}
          value={text}
          placeholder={inputPlaceholder(flags)}
          disabled={flags.inputLocked}
          onChange={onChange}
          onKeyDown={onKeyDown}
        />

        <button
          type="button"
          className={`chat-send-button${sendEnabled ? " chat-send-button--active" : ""}`}
          data-testid={isGenerating ? "stop-button" : "send-button"}
          aria-label={isGenerating ? "Stop generating" : "Send message"}
          disabled={!sendEnabled}
          onClick={submit}
        >
          {isGenerating ? <StopIcon size={14} /> : <ArrowUpIcon size={18} />}
        </button>
      </div>

      <div className="chat-input-footer" data-testid="input-footer">
        {inputFooter(flags)}
      </div>
    </div>
  );
});
