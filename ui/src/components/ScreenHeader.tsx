// The bar at the top of the models and settings views: "Back" to the chat, and the title.

import { ChevronLeftIcon } from "./icons";
import "./ScreenHeader.css";

export function ScreenHeader({ title, onBack }: { title: string; onBack(): void }) {
  return (
    <header className="screen-header">
      <button type="button" className="screen-back" onClick={onBack}>
        <ChevronLeftIcon size={18} />
        Back
      </button>
      <h1 className="screen-title">{title}</h1>
    </header>
  );
}
