/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

/**
 * The faces the loading screen draws with: its title (Outfit 900), its prompt and status
 * (Outfit 400) and the core's labels (JetBrains Mono 400). The page asks for them in its
 * head, before its styles and code arrive, so they are there when the first screen is
 * laid out: nothing is drawn in a stand-in face and laid out again when the font swaps in.
 */
export const FIRST_SCREEN_FONTS = [
  "outfit-latin-400-normal.woff2",
  "outfit-latin-900-normal.woff2",
  "jetbrains-mono-latin-400-normal.woff2",
];

function preloadFirstScreenFonts(): Plugin {
  return {
    name: "zentaro-preload-first-screen-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, { bundle }) {
        const files = Object.values(bundle ?? {});
        return FIRST_SCREEN_FONTS.map((font) => {
          const file = files.find(
            (f) => f.type === "asset" && (f.originalFileNames ?? []).some((name) => name.endsWith(`/${font}`)),
          );
          // A face renamed or dropped upstream must not quietly lose its preload.
          if (!file) throw new Error(`first-screen font ${font} is not among the built files`);
          return {
            tag: "link",
            attrs: { rel: "preload", href: `/${file.fileName}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head" as const,
          };
        });
      },
    },
  };
}

// The native build passes `--outDir <dir> --emptyOutDir`; dist/ is only the local default.
// Pages are served from the root of the app's own origin (custom scheme or loopback HTTP),
// so asset URLs stay absolute.
export default defineConfig({
  base: "/",
  plugins: [react(), preloadFirstScreenFonts()],
  build: {
    outDir: "dist",
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    restoreMocks: true,
    unstubGlobals: true,
  },
});
