// The app runs in the browser only: nothing is rendered or pre-rendered on a
// server, and every page address ends in a slash.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'always';
