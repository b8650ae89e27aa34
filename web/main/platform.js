// What only one desktop has. The start-up payload's "platform" names the desktop the program runs
// on ("linux" here); the parts only Windows has (the taskbar-pinning steps, its logo) are shown
// only when it says "windows". Whether a tray shows the program is the payload's "trayHost", and
// whether a click on the overlay picks a window its "windowClick".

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

/**
 * Whether a click on the overlay picks a window (the payload's "windowClick"; a payload that does
 * not say counts as one where it does). Where the desktop tells no windows (GNOME's Wayland
 * session) the overlay offers neither the window click nor its elements, and neither do the pages.
 */
export function windowClick(payload) {
  return payload?.windowClick !== false;
}

/** A route's icon on this desktop: its Windows icon only on Windows. */
export function routeIcon(route, payload) {
  return route.windowsIcon && onWindows(payload) ? route.windowsIcon : route.icon;
}
