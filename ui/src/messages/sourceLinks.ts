// What the sources panel works out from its records: card domains, site-icon addresses and
// the panel title.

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
