// Writes the package's copyright file: copyright.in with the page's npm
// packages (each bundled runtime dependency in ui/node_modules, with the
// copyright lines of its own licence file) and the texts of every licence
// named, from licences/. Fails when a named licence has no text there.
//   node make-copyright.mjs TEMPLATE UI_DIR ONNXRUNTIME_VERSION VERSION OUT
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const [template, uiDir, ortVersion, version, out] = process.argv.slice(2);
const licenceDir = join(dirname(fileURLToPath(import.meta.url)), "licences");

// A package is bundled when it carries code or styles, not only type declarations.
function hasCode(dir) {
  for (const entry of readdirSync(dir)) {
    if (entry === "node_modules") continue;
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) {
      if (hasCode(path)) return true;
    } else if (/\.(m?js|cjs|css)$/.test(entry)) {
      return true;
    }
  }
  return false;
}

function copyrightLines(dir) {
  const file = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f));
  if (!file) return [];
  return readFileSync(join(dir, file), "utf8")
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => /^(copyright\s+(\(c\)|©|\d{4})|\(c\)\s*\d|©)/i.test(l))
    .map((l) => l.replace(/\s+\S+\[wght\]\.ttf:.*$/, ""));  // one line per font family
}

const dirs = execFileSync("npm", ["ls", "--omit=dev", "--all", "--parseable"], { cwd: uiDir, encoding: "utf8" })
  .split("\n")
  .filter((d) => d && d !== uiDir && !d.endsWith("/ui"));
const parts = [];
const named = new Set(["MIT", "ISC", "BSD-2-Clause", "BSL-1.0", "Unlicense", "MIT-0"]);  // those of copyright.in
for (const dir of [...new Set(dirs)]) {
  if (!hasCode(dir)) continue;
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const licence = typeof pkg.license === "string" ? pkg.license : "";
  if (!licence) throw new Error(`${pkg.name} names no licence`);
  named.add(licence);
  const lines = copyrightLines(dir);
  parts.push(
    [`  ${pkg.name} ${pkg.version}`, ...lines.map((l) => `    ${l}`), `    Licence: ${licence}`].join("\n"),
  );
}
parts.sort();

const texts = [...named].sort().map((id) => {
  let text;
  try {
    text = readFileSync(join(licenceDir, `${id}.txt`), "utf8");
  } catch {
    throw new Error(`no text for the licence ${id} in ${licenceDir}`);
  }
  return `${id}\n\n${text.trimEnd()}\n`;
});

const body = readFileSync(template, "utf8")
  .replaceAll("@PROJECT_VERSION@", version)
  .replaceAll("@ONNXRUNTIME_VERSION@", ortVersion)
  .replace("@NPM_PARTS@", parts.join("\n"))
  .replace("@LICENCE_TEXTS@", texts.join("\n\n"));
writeFileSync(out, body);
