/** Stand-in for the inline diagram drawn from a message's diagram data. */
export function DiagramBlock({ data }: { data: string }) {
  return (
    <div className="msg-diagram" data-testid="diagram-block">
      <pre>{data}</pre>
    </div>
  );
}
