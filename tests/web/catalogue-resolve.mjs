// The resolve hook registered by catalogue-loader.mjs: web/locales/* is zv-core/locales/*.
const pagesLocales = new URL('../../web/locales/', import.meta.url).href;
const nativeLocales = new URL('../../zv-core/locales/', import.meta.url).href;

export async function resolve(specifier, context, nextResolve) {
  if (context.parentURL && (specifier.startsWith('.') || specifier.startsWith('/'))) {
    const url = new URL(specifier, context.parentURL).href;
    if (url.startsWith(pagesLocales)) {
      return {
        url: nativeLocales + url.slice(pagesLocales.length),
        importAttributes: context.importAttributes,
        shortCircuit: true,
      };
    }
  }
  return nextResolve(specifier, context);
}
