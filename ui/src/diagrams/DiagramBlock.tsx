// The diagram of an assistant message. The canvas's code is loaded with the
// first diagram shown, and whatever goes wrong inside it stays inside it: the
// row shows the error box and the rest of the message is drawn as ever.

import { Component, lazy, Suspense, type ReactNode } from "react";
import { DiagramErrorBox } from "./DiagramErrorBox";

const InlineDiagram = lazy(() => import("./InlineDiagram"));

class DiagramBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  override componentDidCatch(error: unknown) {
    console.error("zentaro: the diagram failed to draw", error);
  }

  override render() {
    return this.state.failed ? <DiagramErrorBox /> : this.props.children;
  }
}

export function DiagramBlock({ data }: { data: string }) {
  return (
    <div className="msg-diagram" data-testid="diagram-block">
      <DiagramBoundary key={data}>
        <Suspense fallback={<div className="msg-diagram-loading" />}>
          <InlineDiagram data={data} />
        </Suspense>
      </DiagramBoundary>
    </div>
  );
}
