import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { invoke, listen } from "./bridge";
import { startDialogResponder } from "./bridge/dialogs";

startDialogResponder({ listen, invoke }, {
  alert: (text) => window.alert(text),
  confirm: (text) => window.confirm(text),
});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
