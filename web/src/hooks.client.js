/** @type {import('@sveltejs/kit').HandleClientError} */
export function handleError({ error, status, message }) {
  // Unexpected failures while a page loads go to the browser console and
  // are shown through the error page.
  if (status !== 404) console.error(error);
  return { message };
}
