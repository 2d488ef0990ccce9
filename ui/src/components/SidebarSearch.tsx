// The search across conversations in the sidebar: the field at its top and, while a query
// is typed, the hits that stand in for the grouped list. The field makes no bridge call
// itself: the sidebar's `onSearch` answers a query with its hits.

import { forwardRef, useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { SearchHit } from "../bridge/types";
import { relativeTimeLabel } from "./conversationGroups";
import { SearchIcon } from "./icons";
import { snippetPieces } from "./searchSnippet";
import { visibleName } from "./visibleName";

/** How long typing rests before the query is asked. */
const SEARCH_PAUSE_MS = 120;

export interface SearchFieldProps {
  query: string;
  onQuery(query: string): void;
}

export const SearchField = forwardRef<HTMLInputElement, SearchFieldProps>(function SearchField(
  { query, onQuery },
  ref,
) {
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    onQuery("");
    e.currentTarget.blur();
  };
  return (
    <div className="sidebar-search">
      <SearchIcon size={14} className="sidebar-search-icon" />
      <input
        ref={ref}
        type="search"
        className="sidebar-search-input"
        data-testid="conversation-search"
        placeholder="Search chats (Ctrl+K)"
        aria-label="Search chats"
        autoComplete="off"
        spellCheck={false}
        value={query}
        onChange={(e) => onQuery(e.target.value)}
        onKeyDown={onKeyDown}
      />
    </div>
  );
});

/** The hits of a query, asked after a pause in typing; answers to older queries are dropped. */
export function useSearchHits(query: string, search: (query: string) => Promise<SearchHit[]>) {
  const [result, setResult] = useState<{ query: string; hits: SearchHit[]; failed: boolean }>({
    query: "",
    hits: [],
    failed: false,
  });
  const asked = useRef(0);
  useEffect(() => {
    const q = query.trim();
    const ask = ++asked.current;
    if (q === "") return;
    const timer = setTimeout(() => {
      search(q).then(
        (hits) => ask === asked.current && setResult({ query: q, hits, failed: false }),
        () => ask === asked.current && setResult({ query: q, hits: [], failed: true }),
      );
    }, SEARCH_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [query, search]);
  return result.query === query.trim() ? result : null;
}

export interface SearchResultsProps {
  query: string;
  search(query: string): Promise<SearchHit[]>;
  onOpen(hit: SearchHit): void;
  now: number;
}

export function SearchResults({ query, search, onOpen, now }: SearchResultsProps) {
  const result = useSearchHits(query, search);
  if (result === null) {
    return <div className="search-results-note" data-testid="search-pending">Searching…</div>;
  }
  if (result.hits.length === 0) {
    return (
      <div className="search-results-note" data-testid="search-empty">
        {result.failed ? "The search did not work." : "No messages found"}
      </div>
    );
  }
  return (
    <div className="search-results" data-testid="search-results">
      {result.hits.map((hit) => (
        <SearchHitRow key={hit.messageId} hit={hit} onOpen={onOpen} now={now} />
      ))}
    </div>
  );
}

function SearchHitRow({ hit, onOpen, now }: { hit: SearchHit; onOpen(hit: SearchHit): void; now: number }) {
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    e.preventDefault();
    onOpen(hit);
  };
  return (
    <div
      className="search-hit"
      role="button"
      tabIndex={0}
      data-testid="search-hit"
      onClick={() => onOpen(hit)}
      onKeyDown={onKeyDown}
    >
      <div className="search-hit-title">
        <bdi>{visibleName(hit.title)}</bdi>
      </div>
      <div className="search-hit-snippet" data-testid="search-hit-snippet">
        {hit.role === "user" && <span className="search-hit-role">You: </span>}
        {snippetPieces(hit.snippet).map((piece, i) =>
          piece.hit ? <mark key={i}>{piece.text}</mark> : <span key={i}>{piece.text}</span>,
        )}
      </div>
      <div className="search-hit-time">{relativeTimeLabel(hit.createdAt, now)}</div>
    </div>
  );
}
