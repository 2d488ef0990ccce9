// Applies the core's state patches to the page's copy of the state without mutating it:
// only the objects and arrays along changed paths are copied, everything else is shared.

import type { PatchOp, PatchPath } from "../bridge/types";

export class PatchError extends Error {
  constructor(message: string, path: PatchPath) {
    super(`${message} at ${JSON.stringify(path)}`);
    this.name = "PatchError";
  }
}

type Container = Record<string, unknown> | unknown[];

function isContainer(value: unknown): value is Container {
  return typeof value === "object" && value !== null;
}

export function applyPatch<S>(state: S, ops: readonly PatchOp[]): S {
  // Copies made by this call; later ops of the same patch may write into them directly,
  // so a run of appends to one message copies its ancestors once.
  const owned = new WeakSet<object>();
  let root: unknown = state;
  for (const op of ops) {
    const leaf =
      op.op === "set"
        ? () => op.value
        : (old: unknown) => {
            if (typeof old !== "string") throw new PatchError("append to a non-string", op.path);
            return old + op.value;
          };
    root = update(root, op.path, 0, leaf, owned);
  }
  return root as S;
}

function update(
  node: unknown,
  path: PatchPath,
  depth: number,
  leaf: (old: unknown) => unknown,
  owned: WeakSet<object>,
): unknown {
  if (depth === path.length) return leaf(node);
  if (!isContainer(node)) throw new PatchError("no object or array", path.slice(0, depth));
  const key = path[depth];

  if (Array.isArray(node)) {
    // Index `length` is allowed so that a "set" can add one element at the end.
    if (typeof key !== "number" || !Number.isInteger(key) || key < 0 || key > node.length) {
      throw new PatchError("bad array index", path.slice(0, depth + 1));
    }
    const next = update(node[key], path, depth + 1, leaf, owned);
    if (key < node.length && Object.is(next, node[key])) return node;
    const copy = owned.has(node) ? node : node.slice();
    owned.add(copy);
    copy[key] = next;
    return copy;
  }

  if (typeof key !== "string" || key === "__proto__") {
    throw new PatchError("bad object key", path.slice(0, depth + 1));
  }
  const present = Object.hasOwn(node, key);
  const next = update(present ? node[key] : undefined, path, depth + 1, leaf, owned);
  if (present && Object.is(next, node[key])) return node;
  const copy = owned.has(node) ? node : { ...node };
  owned.add(copy);
  copy[key] = next;
  return copy;
}
