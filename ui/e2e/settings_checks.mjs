// The settings view in the browser suite: this computer by default, a remote OpenAI-compatible
// server (a loopback server of the suite's own that asks for a key) chosen, tested, saved and
// answering in the chat, the warning for a key sent in the clear, and the way back.

import http from "node:http";

const KEY = "sk-e2e-remote-4411";
const MODELS = ["remote-7b", "remote-70b"];

/** A loopback server speaking the OpenAI-compatible API, refusing any other key. */
export async function startRemote() {
  const seen = { authorizations: [] };
  const server = http.createServer((req, res) => {
    const authorization = req.headers.authorization ?? "";
    seen.authorizations.push(authorization);
    const refuse = () =>
      res.writeHead(401, { "Content-Type": "application/json" }).end(JSON.stringify({ error: { message: "Invalid API Key" } }));
    if (req.method === "GET" && req.url === "/v1/models") {
      if (authorization !== `Bearer ${KEY}`) return refuse();
      res
        .writeHead(200, { "Content-Type": "application/json" })
        .end(JSON.stringify({ object: "list", data: MODELS.map((id) => ({ id, object: "model" })) }));
      return;
    }
    if (req.method === "POST" && req.url === "/v1/chat/completions") {
      if (authorization !== `Bearer ${KEY}`) return refuse();
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        const asked = JSON.parse(body);
        const pieces = ["From ", "the ", "remote ", `${asked.model}.`];
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        for (const p of pieces) res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: p } }] })}\n\n`);
        res.end("data: [DONE]\n\n");
      });
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, server, seen };
}

export async function settingsChecks(ctx) {
  const { page, check, shot, expectVisible, invokeCore, narrow, scan, ask, remote } = ctx;
  const settingsNav = () => page.getByTestId("sidebar").getByRole("button", { name: "Settings" });
  const view = page.getByTestId("settings-screen");
  const section = page.getByTestId("inference-settings");
  const host = new URL(remote.url).host;

  await check("the settings view: this computer by default, the web search switch, the data folder", async () => {
    await settingsNav().click();
    await expectVisible(view.getByRole("heading", { name: "Settings" }), "the settings heading");
    if (!(await section.getByRole("radio", { name: /This computer/ }).isChecked())) throw new Error("not on this computer");
    const folder = (await view.getByTestId("data-folder").textContent()) ?? "";
    if (!folder.endsWith("com.zentarogpt.app")) throw new Error(`data folder ${JSON.stringify(folder)}`);
    const web = view.getByRole("switch", { name: "Web search" });
    const before = (await invokeCore("getState")).state.webSearchEnabled;
    await web.click();
    await page.waitForFunction((on) => document.querySelector('[role="switch"]')?.getAttribute("aria-checked") === String(on), !before);
    await web.click();
    await shot(page, "settings-1280");
    await scan(page, "the settings view");
  });

  await check("a remote server: a wrong key is refused, the right one lists its models, and Save sends the questions there", async () => {
    await section.getByRole("radio", { name: /Remote server/ }).check();
    await section.getByLabel("Server address").fill(`${remote.url}/v1`);
    const key = section.getByLabel("API key (optional)");
    await key.fill("sk-wrong");
    await section.getByRole("button", { name: "Test connection" }).click();
    await expectVisible(section.getByText("The remote server refused the API key"), "the refusal");
    await key.fill(KEY);
    await section.getByRole("button", { name: "Test connection" }).click();
    await expectVisible(section.getByText("Connected. The server offers 2 models:"), "the models");
    await section.getByRole("button", { name: "remote-70b" }).click();
    if ((await section.getByLabel("Model", { exact: true }).inputValue()) !== "remote-70b") throw new Error("the model was not chosen");
    await shot(page, "settings-remote-tested-1280");
    await section.getByRole("button", { name: "Save" }).click();
    await expectVisible(section.getByText(`Saved. Questions now go to ${host}.`), "the saved note");
    await expectVisible(section.getByText(/The API key is kept in .*remote-server-key, which only you can read/), "where the key is");
    const shown = await invokeCore("getInferenceSettings");
    if (shown.url !== remote.url || shown.model !== "remote-70b" || !shown.hasApiKey)
      throw new Error(`settings ${JSON.stringify(shown)}`);
    const everything = JSON.stringify(shown) + JSON.stringify(await invokeCore("getState")) + (await page.content());
    if (everything.includes(KEY)) throw new Error("the key came back to the page");
    await shot(page, "settings-remote-1280");
    await narrow(page);
    await shot(page, "settings-remote-600");
    await page.setViewportSize({ width: 1280, height: 800 });
    await scan(page, "the settings view with a remote server");

    await page.getByTestId("sidebar").getByRole("button", { name: "Chat", exact: true }).click();
    const pill = page.getByTestId("model-pill");
    await expectVisible(pill.filter({ hasText: "remote-70b" }), "the remote model in the header");
    if (!(await pill.textContent()).includes(host)) throw new Error(`pill ${await pill.textContent()}`);
    await ask(page, "Who answers this?");
    await expectVisible(page.getByText("From the remote remote-70b."), "the remote's reply");
    await expectVisible(page.getByText(new RegExp(`(Answered by|answers from) ${host.replace(/\./g, "\\.")}`)), "the footer naming the server");
    if (!remote.seen.authorizations.includes(`Bearer ${KEY}`)) throw new Error("the key was not sent");
    await shot(page, "chat-remote-1280");
  });

  await check("a key sent in the clear to another machine is warned of; back on this computer", async () => {
    await settingsNav().click();
    const address = section.getByLabel("Server address");
    await address.fill("http://gpu.example:8000");
    await expectVisible(page.getByTestId("plain-key-warning"), "the warning");
    await address.fill(remote.url);
    if (await page.getByTestId("plain-key-warning").count()) throw new Error("warned of a loopback server");
    await section.getByRole("radio", { name: /This computer/ }).check();
    await section.getByRole("button", { name: "Save" }).click();
    await expectVisible(section.getByText("Saved. This computer answers."), "the saved note");
    const { state } = await invokeCore("getState");
    if (state.remoteServer !== null) throw new Error(`remote ${JSON.stringify(state.remoteServer)}`);
    await page.getByTestId("sidebar").getByRole("button", { name: "Chat", exact: true }).click();
    const pill = page.getByTestId("model-pill");
    if ((await pill.textContent()).includes(host)) throw new Error("the header still names the remote");
    // The suite goes on as it found things: no conversation of this check's, the models view.
    for (const c of (await invokeCore("getState")).state.conversations)
      if (c.title.startsWith("Who answers this")) await invokeCore("removeConversation", { id: c.id });
    await page.getByTestId("sidebar").getByRole("button", { name: /^Models/ }).click();
  });
}
