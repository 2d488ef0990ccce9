import { DIAGRAM_ERROR_TEXT } from "./diagramData";
import "./DiagramErrorBox.css";

/** Stands in for a diagram that cannot be drawn; the rest of the message is unaffected. */
export function DiagramErrorBox() {
  return (
    <div className="diagram-error" data-testid="diagram-error" role="alert">
      {DIAGRAM_ERROR_TEXT}
    </div>
  );
}
