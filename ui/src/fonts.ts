// Bundled web fonts, latin subset only, so the page renders the same with or
// without a network. Every face below declares `font-display: swap`.
// Space Grotesk is cut in 300-700 only; the 800 request in the sans stack falls
// back to its heaviest face, 700.

// Outfit, 300-900: the interface face.
import "@fontsource/outfit/latin-300.css";
import "@fontsource/outfit/latin-400.css";
import "@fontsource/outfit/latin-500.css";
import "@fontsource/outfit/latin-600.css";
import "@fontsource/outfit/latin-700.css";
import "@fontsource/outfit/latin-800.css";
import "@fontsource/outfit/latin-900.css";

// Space Grotesk: second entry of the sans stack.
import "@fontsource/space-grotesk/latin-400.css";
import "@fontsource/space-grotesk/latin-500.css";
import "@fontsource/space-grotesk/latin-600.css";
import "@fontsource/space-grotesk/latin-700.css";

// JetBrains Mono, 400 and 500: code and the loading screen's labels.
import "@fontsource/jetbrains-mono/latin-400.css";
import "@fontsource/jetbrains-mono/latin-500.css";
