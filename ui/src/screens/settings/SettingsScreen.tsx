// The settings view: which inference server answers, whether web search is allowed, and
// where the program keeps its data.

import { useEffect, useState } from "react";
import { invoke } from "../../bridge";
import { reportFailure } from "../../bridge/report";
import type { InferenceSettings } from "../../bridge/types";
import { ScreenHeader } from "../../components/ScreenHeader";
import { useAppSelector } from "../../state";
import { InferenceSection, type InferenceBridge } from "./InferenceSection";
import "./SettingsScreen.css";

export type SettingsBridge = InferenceBridge;

const defaultBridge: SettingsBridge = { invoke };

export function SettingsScreen({ bridge = defaultBridge }: { bridge?: SettingsBridge }) {
  const webSearchEnabled = useAppSelector((s) => s.webSearchEnabled, false);
  const [settings, setSettings] = useState<InferenceSettings | null>(null);
  const [dataFolder, setDataFolder] = useState("");

  useEffect(() => {
    let live = true;
    bridge
      .invoke("getInferenceSettings", {})
      .then((s) => live && setSettings(s))
      .catch(reportFailure("getInferenceSettings"));
    bridge
      .invoke("getDataFolder", {})
      .then((d) => live && setDataFolder(d))
      .catch(reportFailure("getDataFolder"));
    return () => {
      live = false;
    };
  }, [bridge]);

  const toChat = () =>
    void bridge.invoke("dispatch", { type: "SET_VIEW", payload: "chat" }).catch(reportFailure("SET_VIEW"));
  const toggleWebSearch = () => void bridge.invoke("toggleWebSearch", {}).catch(reportFailure("toggleWebSearch"));

  return (
    <div className="settings-screen" data-testid="settings-screen">
      <ScreenHeader title="Settings" onBack={toChat} />
      <div className="settings-content">
        {settings && (
          <InferenceSection bridge={bridge} settings={settings} dataFolder={dataFolder} onSaved={setSettings} />
        )}

        <section className="settings-card" aria-labelledby="settings-web-title">
          <div className="settings-row settings-row--spread">
            <div>
              <h2 className="settings-card-title" id="settings-web-title">
                Web search
              </h2>
              <p className="settings-hint">
                Adds results and pictures from public search services to the answers while the machine is online.
              </p>
            </div>
            <button
              type="button"
              role="switch"
              className="settings-switch"
              aria-checked={webSearchEnabled}
              aria-labelledby="settings-web-title"
              onClick={toggleWebSearch}
            >
              <span className="settings-switch-knob" aria-hidden="true" />
            </button>
          </div>
        </section>

        <section className="settings-card" aria-labelledby="settings-data-title">
          <h2 className="settings-card-title" id="settings-data-title">
            Your data
          </h2>
          <p className="settings-hint">Conversations, document passages, model files and settings are kept in:</p>
          <code className="settings-path" data-testid="data-folder">
            {dataFolder}
          </code>
        </section>
      </div>
    </div>
  );
}
