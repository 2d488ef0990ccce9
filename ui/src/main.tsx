import "./fonts";
import "./theme.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { alertText, visibleText } from "./components/visibleName";
import { invoke, listen } from "./bridge";
import { startDialogResponder } from "./bridge/dialogs";
import { setLocalPicturesAllowed, setSiteIconsHost } from "./messages/sourceLinks";
import { AppStore, StoreContext } from "./state";

// The core's questions can name files: shown with their hidden characters made visible.
startDialogResponder({ listen, invoke }, {
  alert: alertText,
  confirm: (text) => window.confirm(visibleText(text)),
});

// Site icons of web sources come from the address the core was given; pictures come from
// local hosts only when the core's search services are local themselves.
invoke("getSiteIconsHost", {}).then(setSiteIconsHost, (err: unknown) => console.error("zentaro:", err));
invoke("getLocalPicturesAllowed", {}).then(setLocalPicturesAllowed, (err: unknown) => console.error("zentaro:", err));

const store = new AppStore();
store.start({ invoke, listen });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <StoreContext.Provider value={store}>
      <App />
    </StoreContext.Provider>
  </StrictMode>,
);
