// What the sources panel works out from its records: card domains, site-icon addresses, the
// panel title, which picture addresses it may load and how long a text it draws.

export const DEFAULT_SITE_ICONS_HOST = "https://icons.duckduckgo.com";

let siteIconsHost = DEFAULT_SITE_ICONS_HOST;

/**
 * Points site icons at another service base address (scheme, host, optional port), as the
 * core's icons-host setting says. An empty value restores the default.
 */
export function setSiteIconsHost(base: string): void {
  siteIconsHost = base.trim() || DEFAULT_SITE_ICONS_HOST;
}

/** The URL's host name without its first "www.", or "Web" when the URL does not parse. */
export function sourceDomain(url: string): string {
  try {
    return new URL(url).hostname.replace("www.", "");
  } catch {
    return "Web";
  }
}

/** The site-icon address of a domain: the service base address + "/ip3/" + domain + ".ico". */
export function siteIconAddress(domain: string): string {
  return siteIconsHost.replace(/\/+$/, "") + "/ip3/" + domain + ".ico";
}

/** The panel header's title for the given numbers of sources and (not removed) pictures. */
export function sourcesTitle(sources: number, images: number): string {
  if (sources === 0) return `Found ${images} ${images === 1 ? "image" : "images"} from the web`;
  const pictures = images > 0 ? ` · ${images} images` : "";
  return `Searched the web (${sources} ${sources === 1 ? "source" : "sources"}${pictures})`;
}

/** At most this many source cards, and this many pictures, are drawn; the rest are counted. */
export const MAX_DRAWN = 20;

/** Titles and snippets are cut to this many UTF-16 units when drawn. */
export const MAX_DRAWN_TEXT = 300;

/** The text cut to `max` units with "…" (never inside a surrogate pair); shorter text as it is. */
export function cutText(text: string, max = MAX_DRAWN_TEXT): string {
  if (text.length <= max) return text;
  let end = max;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end--;
  return text.slice(0, end) + "…";
}

let localPicturesAllowed = false;

/**
 * Whether pictures may come from local hosts: only when the core's search services are
 * configured on such hosts themselves (as in tests).
 */
export function setLocalPicturesAllowed(allowed: boolean): void {
  localPicturesAllowed = allowed === true;
}

function ipv4(host: string): number[] | null {
  const parts = host.split(".");
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p))) return null;
  const bytes = parts.map(Number);
  return bytes.every((b) => b <= 255) ? bytes : null;
}

function localIpv4([a, b]: number[]): boolean {
  return (
    a === 0 ||
    a === 10 ||
    a === 127 ||
    a! >= 224 ||
    (a === 100 && b! >= 64 && b! <= 127) ||
    (a === 169 && b === 254) ||
    (a === 172 && b! >= 16 && b! <= 31) ||
    (a === 192 && b === 0) ||
    (a === 192 && b === 168) ||
    (a === 198 && (b === 18 || b === 19))
  );
}

/** The eight 16-bit groups of an IPv6 address as the URL parser writes it, or null. */
function ipv6Groups(text: string): number[] | null {
  let tail: number[] = [];
  const dotted = /(\d+\.\d+\.\d+\.\d+)$/.exec(text);
  if (dotted) {
    const v4 = ipv4(dotted[1]!);
    if (!v4) return null;
    tail = [(v4[0]! << 8) | v4[1]!, (v4[2]! << 8) | v4[3]!];
    text = text.slice(0, -dotted[1]!.length) + "0:0";
  }
  const halves = text.split("::");
  if (halves.length > 2) return null;
  const read = (half: string) => (half === "" ? [] : half.split(":").map((g) => (/^[0-9a-f]{1,4}$/.test(g) ? parseInt(g, 16) : NaN)));
  const head = read(halves[0]!);
  const rest = halves.length === 2 ? read(halves[1]!) : [];
  const fill = 8 - head.length - rest.length;
  if (fill < 0 || (halves.length === 1 && fill !== 0)) return null;
  const groups = [...head, ...Array<number>(fill).fill(0), ...rest];
  if (groups.some(Number.isNaN)) return null;
  if (dotted) groups.splice(6, 2, ...tail);
  return groups;
}

function localIpv6(groups: number[]): boolean {
  const [g0, g1, , , , g5, g6, g7] = groups as [number, number, number, number, number, number, number, number];
  const zero = (from: number, to: number) => groups.slice(from, to).every((g) => g === 0);
  const v4 = (hi: number, lo: number) => [hi >> 8, hi & 255, lo >> 8, lo & 255];
  if (zero(0, 8) || (zero(0, 7) && g7 === 1)) return true; // :: and ::1
  if ((g0 & 0xfe00) === 0xfc00 || (g0 & 0xffc0) === 0xfe80 || (g0 & 0xffc0) === 0xfec0) return true;
  if ((g0 & 0xff00) === 0xff00) return true; // multicast
  if (zero(0, 5) && g5 === 0xffff) return localIpv4(v4(g6, g7)); // ::ffff:a.b.c.d
  if (zero(0, 6)) return localIpv4(v4(g6, g7));
  if (g0 === 0x64 && g1 === 0xff9b && zero(2, 6)) return localIpv4(v4(g6, g7));
  if (g0 === 0x2002) return localIpv4(v4(g1, groups[2]!));
  return false;
}

/**
 * Whether a host name, as the URL parser writes it, is this machine or a private, shared,
 * link-local or reserved range.
 */
export function isLocalHost(hostname: string): boolean {
  let host = hostname.toLowerCase();
  if (host.startsWith("[") && host.endsWith("]")) {
    const groups = ipv6Groups(host.slice(1, -1));
    return groups === null || localIpv6(groups);
  }
  if (host.endsWith(".")) host = host.slice(0, -1);
  if (host === "" || host === "localhost" || host.endsWith(".localhost")) return true;
  const v4 = ipv4(host);
  if (v4) return localIpv4(v4);
  // A name that ends in a number and is no address the parser wrote out is not trusted.
  return /(^|\.)(\d+|0x[0-9a-f]*)$/.test(host);
}

/**
 * Whether the panel may load a picture from this address by itself: http and https only, and
 * no local host unless the search services are local themselves.
 */
export function pictureAddressAllowed(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return false;
  return localPicturesAllowed || !isLocalHost(url.hostname);
}
