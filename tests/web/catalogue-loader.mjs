// The pages import their texts from /locales/<code>.json, which the program serves from the
// native catalogue (zv-core/locales/). Node runs the page modules straight from web/, so this
// loader sends those imports to the same files.
import { register } from 'node:module';

register('./catalogue-resolve.mjs', import.meta.url);
