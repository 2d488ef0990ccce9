// The bar under the canvas that asks the model to change the diagram.

export interface PromptBarProps {
  value: string;
  busy: boolean;
  onChange(value: string): void;
  onSubmit(): void;
}

export function PromptBar({ value, busy, onChange, onSubmit }: PromptBarProps) {
  return (
    <div className="diagram-prompt" data-testid="diagram-prompt">
      <input
        className="diagram-prompt__field"
        placeholder="E.g. Add an authentication service connected to the database"
        aria-label="Change the diagram"
        value={value}
        disabled={busy}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && onSubmit()}
      />
      <button
        type="button"
        className="diagram-prompt__button"
        disabled={busy || value.trim() === ""}
        onClick={onSubmit}
        aria-label={busy ? "Generating" : undefined}
      >
        {busy ? <span className="diagram-prompt__spinner" data-testid="diagram-spinner" /> : "Generate ✨"}
      </button>
    </div>
  );
}
