// The models view: the catalog models and the imported model files, split into downloaded
// and available cards, with import, download, use and remove controls.

import { useMemo, type ReactNode } from "react";
import { invoke, inDesktopWindow } from "../../bridge";
import { reportFailure } from "../../bridge/report";
import type { ModelRecord } from "../../bridge/types";
import { CheckIcon, DownloadIcon, InfoIcon, SearchIcon } from "../../components/icons";
import { ScreenHeader } from "../../components/ScreenHeader";
import { useAppSelector } from "../../state";
import {
  cardStatus,
  cardTags,
  downloadedSectionLabel,
  importedFacts,
  mainButton,
  progressLabel,
  removeConfirmText,
  showsRemove,
  splitModels,
} from "./modelCards";
import { ImportModel, type ImportBridge } from "./ImportModel";
import "./ModelsScreen.css";

export type ModelsBridge = ImportBridge;

const defaultBridge: ModelsBridge = { invoke, fileChooser: inDesktopWindow };
const NO_MODELS: ModelRecord[] = [];

const STEPS = [
  "You ask a question",
  "Web searched & scraped",
  "Context cleaned & ranked",
  "LLM answers naturally",
];

export function ModelsScreen({ bridge = defaultBridge }: { bridge?: ModelsBridge }) {
  const models = useAppSelector((s) => s.models, NO_MODELS);
  const activeModelId = useAppSelector((s) => s.activeModelId, null);
  const { downloaded, available } = useMemo(() => splitModels(models), [models]);

  const toChat = () =>
    bridge.invoke("dispatch", { type: "SET_VIEW", payload: "chat" }).catch(reportFailure("SET_VIEW"));

  const actions: CardActions = {
    use: async (model) => {
      await bridge.invoke("selectModel", { id: model.id }).catch(reportFailure("selectModel"));
      await toChat();
    },
    download: async (model) => {
      await bridge.invoke("downloadModel", { id: model.id }).catch(reportFailure("downloadModel"));
    },
    remove: async (model) => {
      if (!window.confirm(removeConfirmText(model.name, model.imported))) return;
      await bridge.invoke("removeModel", { id: model.id }).catch(reportFailure("removeModel"));
    },
  };

  return (
    <div className="models-screen" data-testid="models-screen">
      <ScreenHeader title="Models" onBack={() => void toChat()} />

      <div className="models-content">
        <HowItWorks />

        <ImportModel bridge={bridge} />

        {downloaded.length > 0 && (
          <section className="models-section">
            <SectionLabel tone="downloaded">{downloadedSectionLabel(downloaded.length)}</SectionLabel>
            {downloaded.map((model) => (
              <ModelCard key={model.id} model={model} activeModelId={activeModelId} actions={actions} />
            ))}
          </section>
        )}

        <section className="models-section">
          <SectionLabel tone="available">Available Models</SectionLabel>
          {available.length > 0 ? (
            available.map((model) => (
              <ModelCard key={model.id} model={model} activeModelId={activeModelId} actions={actions} />
            ))
          ) : (
            <p className="models-all-done">All models downloaded!</p>
          )}
        </section>

        <div className="models-note">
          <InfoIcon size={14} className="models-note-icon" />
          <span>
            ZentaroGPT runs <strong>100% offline</strong> — all models are quantized (Q4_K_M) and run
            locally on your device. No data ever leaves your machine.
          </span>
        </div>
      </div>
    </div>
  );
}

interface CardActions {
  use(model: ModelRecord): Promise<void>;
  download(model: ModelRecord): Promise<void>;
  remove(model: ModelRecord): Promise<void>;
}

function SectionLabel({ tone, children }: { tone: "downloaded" | "available"; children: ReactNode }) {
  return (
    <div className="models-section-label" data-testid="models-section">
      <span className={`models-section-dot models-section-dot--${tone}`} aria-hidden="true" />
      {children}
    </div>
  );
}

function HowItWorks() {
  return (
    <div className="models-info">
      <div className="models-info-header">
        <SearchIcon size={18} className="models-info-icon" />
        <h2 className="models-info-title">How ZentaroGPT Works</h2>
      </div>
      <div className="models-steps">
        {STEPS.map((text, i) => (
          <StepWithArrow key={text} number={i + 1} text={text} last={i === STEPS.length - 1} />
        ))}
      </div>
    </div>
  );
}

function StepWithArrow({ number, text, last }: { number: number; text: string; last: boolean }) {
  return (
    <>
      <div className="models-step">
        <span className="models-step-number">{number}</span>
        {text}
      </div>
      {!last && (
        <span className="models-step-arrow" aria-hidden="true">
          →
        </span>
      )}
    </>
  );
}

function ModelCard({
  model,
  activeModelId,
  actions,
}: {
  model: ModelRecord;
  activeModelId: string | null;
  actions: CardActions;
}) {
  const status = cardStatus(model, activeModelId);
  const button = mainButton(status, model.imported !== undefined);

  const onMain = () => {
    if (!button.enabled) return;
    if (status.downloaded) void actions.use(model);
    else void actions.download(model);
  };

  return (
    <div
      className={status.active ? "model-card model-card--active" : "model-card"}
      data-testid="model-card"
      data-model-id={model.id}
    >
      <div className="model-card-header">
        <div className="model-card-info">
          <div className="model-card-name-row">
            <span className="model-card-name">{model.name}</span>
            {status.active && <span className="model-card-active-tag">Active</span>}
            {model.imported && <span className="model-card-imported-tag">Imported</span>}
          </div>
          <p className="model-card-description">{model.description}</p>
          {model.imported && (
            <dl className="model-card-facts" data-testid="model-facts">
              {importedFacts(model.imported).map((fact) => (
                <div key={fact.label} className="model-card-fact">
                  <dt>{fact.label}</dt>
                  <dd>{fact.value}</dd>
                </div>
              ))}
            </dl>
          )}
        </div>
        <span className="model-card-size">{model.size}</span>
      </div>

      {status.downloading && (
        <div className="model-card-progress">
          <div
            className="model-card-progress-track"
            role="progressbar"
            aria-label={`${model.imported ? "Importing" : "Downloading"} ${model.name}`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={model.download_progress}
          >
            <div
              className="model-card-progress-fill"
              data-testid="model-progress-fill"
              style={{ width: `${model.download_progress}%` }}
            />
          </div>
          <span className="model-card-progress-label">{progressLabel(model.download_progress)}</span>
        </div>
      )}

      <div className="model-card-footer">
        <div className="model-card-tags">
          {cardTags(status, model.imported).map((tag) => (
            <span
              key={tag}
              className={tag === "Downloaded" ? "model-card-tag model-card-tag--downloaded" : "model-card-tag"}
            >
              {tag === "Downloaded" && <CheckIcon size={11} strokeWidth={2} />}
              {tag}
            </span>
          ))}
        </div>
        <div className="model-card-actions">
          {showsRemove(status) && (
            <button type="button" className="model-card-remove" onClick={() => void actions.remove(model)}>
              Remove
            </button>
          )}
          <button
            type="button"
            className={`model-main-button model-main-button--${button.kind}`}
            disabled={!button.enabled}
            onClick={onMain}
          >
            {button.kind === "in-use" && <CheckIcon size={14} strokeWidth={2} />}
            {button.kind === "downloading" && <span className="model-spinner" aria-hidden="true" />}
            {button.kind === "download" && <DownloadIcon size={14} />}
            {button.label}
          </button>
        </div>
      </div>
    </div>
  );
}
