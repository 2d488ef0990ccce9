import "./fonts";
import "./theme.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { invoke, listen } from "./bridge";
import { startDialogResponder } from "./bridge/dialogs";
import { setSiteIconsHost } from "./messages/sourceLinks";
import { AppStore, StoreContext } from "./state";

startDialogResponder({ listen, invoke }, {
  alert: (text) => window.alert(text),
  confirm: (text) => window.confirm(text),
});

// Site icons of web sources come from the address the core was given.
invoke("getSiteIconsHost", {}).then(setSiteIconsHost, (err: unknown) => console.error("zentaro:", err));

const store = new AppStore();
store.start({ invoke, listen });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <StoreContext.Provider value={store}>
      <App />
    </StoreContext.Provider>
  </StrictMode>,
);
