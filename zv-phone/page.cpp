/*
 * Builds the HTML page on which a phone's browser picks images and posts them. The wording comes
 * from the catalogue and takes two paths: title, hint and button label are HTML-escaped into the
 * markup, while the status texts become a JSON object that the script reads as T. In the browser,
 * each picked file gets a row in the log, is prepared, posted and marked with its outcome before
 * the next one starts. Markup, style and script share the ids hint and log, so a renamed id has to
 * change in all three.
 */
#include "zv-phone/page.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "zv-core/html_escape.h"

namespace zv::phone {
namespace {

// The page's own texts, by member of the script's text object, sorted by name.
constexpr std::pair<std::string_view, std::string_view> kScriptTexts[] = {
    {"failed", "phone.page.failed"}, {"noKey", "phone.page.noKey"},
    {"pick", "phone.page.pick"},     {"sending", "phone.page.sending"},
    {"sent", "phone.page.sent"},     {"unsupported", "phone.page.unsupported"},
};

// In a log row the name may shrink and end in an ellipsis while the status, being flex:none, keeps
// its full width, so a long file name cannot push the outcome out of sight. The dark scheme
// overrides only the variables in :root.
constexpr std::string_view kStyle =
    ":root{color-scheme:light dark;--bg:#f6f7fb;--fg:#0f172a;--mut:#64748b;--card:#fff;"
    "--acc:#2563eb;--ok:#15803d;--err:#b91c1c}"
    "@media (prefers-color-scheme:dark){:root{--bg:#0b1020;--fg:#e2e8f0;--mut:#94a3b8;"
    "--card:#131a2e;--acc:#60a5fa;--ok:#4ade80;--err:#f87171}}"
    "*{box-sizing:border-box}"
    "body{margin:0;font:16px/1.5 system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;"
    "background:var(--bg);color:var(--fg)}"
    "main{max-width:520px;margin:0 auto;padding:32px 20px}"
    "h1{font-size:22px;margin:0 0 8px}"
    "#hint{color:var(--mut);margin:0 0 22px}"
    ".btn{display:flex;align-items:center;justify-content:center;min-height:56px;"
    "border-radius:14px;background:var(--acc);color:#fff;font-size:17px;font-weight:600;"
    "cursor:pointer}"
    "#log{list-style:none;padding:0;margin:20px 0 0;display:grid;gap:8px}"
    "#log li{background:var(--card);border-radius:12px;padding:12px 14px;font-size:14px;"
    "display:flex;justify-content:space-between;gap:12px}"
    "#log .n{overflow:hidden;text-overflow:ellipsis;white-space:nowrap;min-width:0}"
    "#log .s{flex:none}"
    "#log .ok .s{color:var(--ok)}#log .err .s{color:var(--err)}";

// The behaviour. A file that cannot be prepared (the browser cannot decode it, or the canvas
// gives no PNG) is "unsupported"; a post that fails to reach the PC is "failed", as is every
// refused upload but 415.
constexpr std::string_view kScript =
    "const key=new URLSearchParams(location.hash.slice(1)).get('k');"
    "const input=document.getElementById('f');"
    "const log=document.getElementById('log');"
    "if(!key){document.getElementById('hint').textContent=T.noKey;input.disabled=true;}"
    "async function prepare(file){"
    "if(file.type==='image/png'||file.type==='image/jpeg')return file;"
    "const bitmap=await createImageBitmap(file);"
    "const canvas=document.createElement('canvas');"
    "canvas.width=bitmap.width;canvas.height=bitmap.height;"
    "canvas.getContext('2d').drawImage(bitmap,0,0);"
    "const png=await new Promise((done)=>canvas.toBlob(done,'image/png'));"
    "if(!png)throw new Error('no png');"
    "return png;}"
    "async function send(file){"
    "const item=document.createElement('li');"
    "const name=document.createElement('span');name.className='n';name.textContent=file.name;"
    "const status=document.createElement('span');status.className='s';"
    "status.textContent=T.sending;"
    "item.append(name,status);log.prepend(item);"
    "const show=(text,cls)=>{status.textContent=text;item.className=cls;};"
    "let body;"
    "try{body=await prepare(file);}catch(e){show(T.unsupported,'err');return;}"
    "let response;"
    "try{response=await fetch('/zv/v1/image',{method:'POST',body,headers:{"
    "'Authorization':'Bearer '+key,"
    "'X-ZV-Name':encodeURIComponent(file.name),"
    "'X-ZV-Device':'Browser'}});}"
    "catch(e){show(T.failed,'err');return;}"
    "if(response.ok)show(T.sent,'ok');"
    "else show(response.status===415?T.unsupported:T.failed,'err');}"
    "input.addEventListener('change',async()=>{"
    "const files=Array.from(input.files||[]);"
    "for(const file of files)await send(file);"
    "input.value='';});";

}  // namespace

std::string compose_upload_page(const core::Catalogue& catalogue) {
    // Text mode fits because this text and the two below land between tags, not inside attribute
    // values.
    const std::string title =
        core::escape_html(core::translate(catalogue, "phone.page.title"), core::HtmlEscape::Text);
    const std::string hint =
        core::escape_html(core::translate(catalogue, "phone.page.hint"), core::HtmlEscape::Text);
    const std::string pick =
        core::escape_html(core::translate(catalogue, "phone.page.pick"), core::HtmlEscape::Text);
    nlohmann::ordered_json texts = nlohmann::ordered_json::object();
    // Not HTML-escaped, unlike the texts above: the script assigns these through textContent,
    // which shows entities literally.
    for (const auto& [member, key] : kScriptTexts)
        texts[std::string(member)] = core::translate(catalogue, key);
    // The replace handler turns ill-formed UTF-8 into U+FFFD where the default would throw. In the
    // loop below, "a</b" becomes "a<\/b"; a script string reads \/ as a plain slash, so the shown
    // text stays the same. The search resumes at + 3, just past the three characters written.
    std::string t = texts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // No text may end the script element early.
    for (std::size_t at = t.find("</"); at != std::string::npos; at = t.find("</", at + 3))
        t.replace(at, 2, "<\\/");
    // Style and script go in as arguments because fmt would take their braces for placeholders if
    // they stood in the format string. T has to be declared before the script that uses it, and
    // the script has to follow the elements it looks up by id, or getElementById would give null.
    return fmt::format(
        "<!doctype html><html lang=\"{}\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<meta name=\"robots\" content=\"noindex\"><title>{}</title><style>{}</style></head>"
        "<body><main><h1>{}</h1><p id=\"hint\">{}</p><label class=\"btn\">"
        "<input id=\"f\" type=\"file\" accept=\"image/*\" multiple hidden>{}</label>"
        "<ul id=\"log\" aria-live=\"polite\"></ul></main><script>const T={};{}</script></body>"
        "</html>",
        catalogue.code, title, kStyle, title, hint, pick, t, kScript);
}

}  // namespace zv::phone
