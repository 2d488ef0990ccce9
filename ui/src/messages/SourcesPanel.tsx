import { useState } from "react";
import { ChevronDownIcon, GlobeIcon, PictureIcon } from "../components/icons";
import type { WebImage, WebSource } from "./content";
import { openUrl } from "./openUrl";
import { siteIconAddress, sourceDomain, sourcesTitle } from "./sourceLinks";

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
      title={`${source.title}\n\n${source.snippet}`}
      onClick={() => void openUrl(source.url)}
    >
      <span className="src-card-head">
        {!iconFailed && (
          <img className="src-card-icon" src={siteIconAddress(domain)} alt="" onError={() => setIconFailed(true)} />
        )}
        <span className="src-card-domain">{domain}</span>
        <span className="src-card-position">{position}</span>
      </span>
      <span className="src-card-title">{source.title}</span>
    </button>
  );
}

function PictureCard({ picture, onFailed }: { picture: WebImage; onFailed: () => void }) {
  const first = picture.thumbnail || picture.image;
  const [src, setSrc] = useState(first);
  const failed = () => {
    if (picture.image && picture.image !== src) setSrc(picture.image);
    else onFailed();
  };
  return (
    <button
      type="button"
      className="src-pic"
      data-testid="source-image"
      title={picture.title}
      onClick={() => void openUrl(picture.url)}
    >
      <span className="src-pic-box">
        <img src={src} alt={picture.title} loading="lazy" decoding="async" onError={failed} />
      </span>
      <span className="src-pic-title">{picture.title}</span>
      {picture.source && <span className="src-pic-badge">{picture.source}</span>}
    </button>
  );
}

/** The web sources and pictures drawn at the top of an assistant bubble. */
export function SourcesPanel({ sources, images }: SourcesPanelProps) {
  const [expanded, setExpanded] = useState(false);
  const [shown, setShown] = useState(false);
  const [removed, setRemoved] = useState<ReadonlySet<number>>(() => new Set());

  const pictures = images
    .map((picture, index) => ({ picture, index }))
    .filter(({ picture, index }) => (picture.thumbnail || picture.image) && !removed.has(index));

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
          {sources.map((source, i) => (
            <SourceCard key={i} source={source} position={i + 1} />
          ))}
        </div>
      )}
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
              {pictures.map(({ picture, index }) => (
                <PictureCard key={index} picture={picture} onFailed={() => remove(index)} />
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
