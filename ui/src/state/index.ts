export { applyPatch, PatchError } from "./applyPatch";
export { StateMirror, type MirrorBridge, type MirrorView } from "./mirror";
export { AppStore, StoreContext, useAppSelector, useMirrorError } from "./store";
