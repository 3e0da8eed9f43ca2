// The main window's page state, shared by the frame and every screen.

export const state = {
  payload: null,
  lang: 'en',
  route: 'auth',
  authMode: 'register',
  feedbackShown: false,
  fb: null,
  onboardingStep: 0,
  tickets: null,
  ticketsLoading: false,
  heroTimer: null,
  pollTimer: null,
  platform: null,
  /**
   * What recognition_languages answered: { languages: [...] }, or when it failed
   * { languages: null, down } with down true when the service was not reachable.
   */
  recognition: null,
};
