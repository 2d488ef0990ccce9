import { useState } from "react";
import { ChevronDownIcon, GlobeIcon, PictureIcon } from "../components/icons";
import type { WebImage, WebSource } from "./content";
import { openUrl } from "./openUrl";
import {
  cutText,
  MAX_DRAWN,
  pictureAddressAllowed,
  siteIconAddress,
  sourceDomain,
  sourcesTitle,
} from "./sourceLinks";

export interface SourcesPanelProps {
  sources: WebSource[];
  images: WebImage[];
}

function SourceCard({ source, position }: { source: WebSource; position: number }) {
  const [iconFailed, setIconFailed] = useState(false);
  const domain = sourceDomain(source.url);
  return (
    <button
      type="button"
      className="src-card"
      data-testid="source-card"
      title={`${cutText(source.title)}\n\n${cutText(source.snippet)}`}
      onClick={() => void openUrl(source.url)}
    >
      <span className="src-card-head">
        {!iconFailed && (
          <img className="src-card-icon" src={siteIconAddress(domain)} alt="" onError={() => setIconFailed(true)} />
        )}
        <span className="src-card-domain">{domain}</span>
        <span className="src-card-position">{position}</span>
      </span>
      <span className="src-card-title">{cutText(source.title)}</span>
    </button>
  );
}

/** The addresses a picture may be drawn from, in the order tried: thumbnail, then full picture. */
function drawable(picture: WebImage): string[] {
  const out: string[] = [];
  for (const address of [picture.thumbnail, picture.image])
    if (address && !out.includes(address) && pictureAddressAllowed(address)) out.push(address);
  return out;
}

function PictureCard({ picture, addresses, onFailed }: { picture: WebImage; addresses: string[]; onFailed: () => void }) {
  const [at, setAt] = useState(0);
  const failed = () => {
    if (at + 1 < addresses.length) setAt(at + 1);
    else onFailed();
  };
  const title = cutText(picture.title);
  return (
    <button
      type="button"
      className="src-pic"
      data-testid="source-image"
      title={title}
      onClick={() => void openUrl(picture.url)}
    >
      <span className="src-pic-box">
        <img src={addresses[at]} alt={title} loading="lazy" decoding="async" onError={failed} />
      </span>
      <span className="src-pic-title">{title}</span>
      {picture.source && <span className="src-pic-badge">{cutText(picture.source, 40)}</span>}
    </button>
  );
}

/** "and N more" under a grid that draws only its first MAX_DRAWN entries. */
function More({ count }: { count: number }) {
  if (count <= 0) return null;
  return (
    <div className="src-more" data-testid="sources-more">
      and {count} more
    </div>
  );
}

/** The web sources and pictures drawn at the top of an assistant bubble. */
export function SourcesPanel({ sources, images }: SourcesPanelProps) {
  const [expanded, setExpanded] = useState(false);
  const [shown, setShown] = useState(false);
  const [removed, setRemoved] = useState<ReadonlySet<number>>(() => new Set());

  // Only pictures from web addresses the panel may load; those failing to load go.
  const pictures = images
    .map((picture, index) => ({ picture, index, addresses: drawable(picture) }))
    .filter(({ addresses, index }) => addresses.length > 0 && !removed.has(index));

  if (sources.length === 0 && pictures.length === 0) return null;

  const toggleExpanded = () => {
    if (!expanded && pictures.length > 0) setShown(true);
    setExpanded(!expanded);
  };
  const remove = (index: number) => setRemoved((prev) => new Set(prev).add(index));

  return (
    <div className="src-panel" data-testid="sources-panel">
      <button type="button" className="src-header" aria-expanded={expanded} onClick={toggleExpanded}>
        <GlobeIcon size={14} />
        <span className="src-title">{sourcesTitle(sources.length, pictures.length)}</span>
        <ChevronDownIcon size={12} strokeWidth={2.5} className={expanded ? "src-chevron src-chevron--open" : "src-chevron"} />
      </button>
      {expanded && sources.length > 0 && (
        <div className="src-grid">
          {sources.slice(0, MAX_DRAWN).map((source, i) => (
            <SourceCard key={i} source={source} position={i + 1} />
          ))}
        </div>
      )}
      {expanded && <More count={sources.length - MAX_DRAWN} />}
      {expanded && pictures.length > 0 && (
        <div className="src-pics">
          <button
            type="button"
            className="src-pics-toggle"
            aria-expanded={shown}
            onClick={(event) => {
              event.stopPropagation();
              setShown(!shown);
            }}
          >
            <PictureIcon size={12} className="src-pics-icon" />
            <span>{`${shown ? "Hide" : "Show"} images (${pictures.length})`}</span>
            <ChevronDownIcon size={10} strokeWidth={2.5} className={shown ? "src-chevron src-chevron--open" : "src-chevron"} />
          </button>
          {shown && (
            <div className="src-pics-grid">
              {pictures.slice(0, MAX_DRAWN).map(({ picture, index, addresses }) => (
                <PictureCard key={index} picture={picture} addresses={addresses} onFailed={() => remove(index)} />
              ))}
            </div>
          )}
          {shown && <More count={pictures.length - MAX_DRAWN} />}
        </div>
      )}
    </div>
  );
}
