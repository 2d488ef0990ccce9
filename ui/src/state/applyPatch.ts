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

/** What a "remove" leaf hands back to its parent, which then drops the key or element. */
const REMOVED = Symbol("removed");

/**
 * Computes the new value at the end of a path from the old one. `present` is false for a
 * missing key and for the slot just past an array's end.
 */
type Leaf = (old: unknown, present: boolean) => unknown;

function leafFor(op: PatchOp): Leaf {
  switch (op.op) {
    case "set":
      return () => op.value;
    case "append":
      return (old) => {
        if (typeof old !== "string") throw new PatchError("append to a non-string", op.path);
        return old + op.value;
      };
    case "remove":
      if (op.path.length === 0) throw new PatchError("remove of the whole state", op.path);
      return (_old, present) => {
        if (!present) throw new PatchError("remove of a missing key or element", op.path);
        return REMOVED;
      };
    default:
      throw new PatchError(`unknown op ${JSON.stringify((op as { op: unknown }).op)}`, (op as PatchOp).path);
  }
}

export function applyPatch<S>(state: S, ops: readonly PatchOp[]): S {
  // Copies made by this call; later ops of the same patch may write into them directly,
  // so a run of appends to one message copies its ancestors once.
  const owned = new WeakSet<object>();
  let root: unknown = state;
  for (const op of ops) root = update(root, op.path, 0, leafFor(op), owned, true);
  return root as S;
}

function update(
  node: unknown,
  path: PatchPath,
  depth: number,
  leaf: Leaf,
  owned: WeakSet<object>,
  present: boolean,
): unknown {
  if (depth === path.length) return leaf(node, present);
  if (!isContainer(node)) throw new PatchError("no object or array", path.slice(0, depth));
  const key = path[depth];

  if (Array.isArray(node)) {
    // Index `length` is allowed so that a "set" can add one element at the end.
    if (typeof key !== "number" || !Number.isInteger(key) || key < 0 || key > node.length) {
      throw new PatchError("bad array index", path.slice(0, depth + 1));
    }
    const has = key < node.length;
    const next = update(node[key], path, depth + 1, leaf, owned, has);
    if (has && Object.is(next, node[key])) return node;
    const copy = owned.has(node) ? node : node.slice();
    owned.add(copy);
    if (next === REMOVED) copy.splice(key, 1);
    else copy[key] = next;
    return copy;
  }

  if (typeof key !== "string" || key === "__proto__") {
    throw new PatchError("bad object key", path.slice(0, depth + 1));
  }
  const has = Object.hasOwn(node, key);
  const next = update(has ? node[key] : undefined, path, depth + 1, leaf, owned, has);
  if (has && Object.is(next, node[key])) return node;
  const copy = owned.has(node) ? node : { ...node };
  owned.add(copy);
  if (next === REMOVED) delete copy[key];
  else copy[key] = next;
  return copy;
}
