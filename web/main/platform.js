// What only one desktop has. The start-up payload's "platform" names the desktop the program runs
// on ("linux" here); the parts only Windows has (the taskbar-pinning steps, its logo) are shown
// only when it says "windows". Whether a tray shows the program is the payload's "trayHost".

/** Whether the program runs on Windows. */
export function onWindows(payload) {
  return payload?.platform === 'windows';
}

/**
 * Whether a tray shows the program's icon (the payload's "trayHost"; a payload that does not say
 * counts as one with a tray). Without one (GNOME as it comes) the pages speak of the background
 * instead, and the sidebar offers Exit.
 */
export function trayShown(payload) {
  return payload?.trayHost !== false;
}

/** A route's icon on this desktop: its Windows icon only on Windows. */
export function routeIcon(route, payload) {
  return route.windowsIcon && onWindows(payload) ? route.windowsIcon : route.icon;
}
